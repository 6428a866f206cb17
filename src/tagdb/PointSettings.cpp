// The driver's table of per-point settings, filled at every load.
#include "PointSettings.h"

#include <linux/gpio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <string>

#include "Attributes.h"
#include "FilterTable.h"

bool g_tagInvert[kMaxTags];
bool g_anyInputInverted = false;
int32_t g_tagPin2[kMaxTags];
int32_t g_tagIntermediateMs[kMaxTags];
uint8_t g_doublePointQualityBits = 0x02;
CountEdges g_tagCountEdges[kMaxTags];
int32_t g_tagCountRecord[kMaxTags];
int32_t g_tagCountPeriodMs[kMaxTags];
uint8_t g_countLostQualityBits = 0x01;
std::string g_stateDir;
uint8_t g_clockQualityBits = 0;
std::atomic<uint8_t> g_clockQualityNow{0};

namespace {

using tinyxml2::XMLElement;

// The value used for the attribute on `element`, `fallback` when it is absent;
// a bad value is warned about.
int64_t attributeOn(const XMLElement& element, const char* name, const std::string& where, int64_t fallback) {
    const char* text = element.Attribute(name);
    if (!text) return fallback;
    const AttributeDeclaration& declaration = *findDeclaredAttribute(name);
    AttributeValue used = parseAttributeValue(declaration, text, fallback);
    if (used.problem != ValueProblem::none)
        gLogger.warn("%s", attributeValueWarning(declaration, where, text, used).c_str());
    return used.value;
}

InterfaceInfo* cardOf(const TagInfo& tag) {
    auto found = g_Interface.find(interfaceKey(tag.i2cBus, tag.id));
    return found == g_Interface.end() ? nullptr : &found->second;
}

int positionOn(const InterfaceInfo& card, int index) {
    for (int position = 0; position < card.tagCount; ++position)
        if (card.tagIndex[position] == index) return position;
    return -1;
}

// Why Pin2 cannot make the tag a double point; empty when it can.
std::string secondLineProblem(int index, int pin2, const InterfaceInfo* card, int position) {
    const TagInfo& tag = Tag[index];
    if (!isPolledInputType(tag.type) || !card || position < 0) return "not on an input tag with a line of a card";
    if (cardHasOutputTag(*card)) return "on an output card";
    for (int line = 0; line < lineCountOf(*card); ++line) {
        if (card->pins[line] != pin2) continue;
        const int user = card->tagIndex[tagPositionOfLine(*card, line)];
        return "a line that tag " + std::string(Tag[user].name) + " uses";
    }
    if (lineCountOf(*card) >= GPIOHANDLES_MAX)
        return "one line more than a card's request holds (" + std::to_string(GPIOHANDLES_MAX) + ")";
    return {};
}

// Pin2 on the tag: checked against its card, and its line put after the
// card's tag positions. A bad one is warned about and the tag stays plain.
void attachSecondLine(int index, const XMLElement& element, const std::string& where) {
    const int pin2 = static_cast<int>(attributeOn(element, "Pin2", where, -1));
    if (pin2 < 0) {
        // A travel time on a single contact would be silently meaningless.
        if (const char* intermediate = element.Attribute("Intermediate"))
            gLogger.warn("Intermediate=\"%s\" on %s is for a double point and the tag has no Pin2; ignored",
                         intermediate, where.c_str());
        return;
    }
    InterfaceInfo* card = cardOf(Tag[index]);
    const int position = card ? positionOn(*card, index) : -1;
    const std::string problem = secondLineProblem(index, pin2, card, position);
    if (!problem.empty()) {
        gLogger.warn("Pin2=\"%d\" on %s is %s; the tag is a plain input on Pin %d", pin2, where.c_str(),
                     problem.c_str(), Tag[index].pin);
        return;
    }
    const int line = lineCountOf(*card);
    card->pins[line] = pin2;
    card->pairedLine[line] = static_cast<uint8_t>(position + 1);
    card->pairedLine[position] = static_cast<uint8_t>(line + 1);
    ++card->extraLines;
    g_tagPin2[index] = pin2;
    g_tagIntermediateMs[index] = static_cast<int32_t>(attributeOn(element, "Intermediate", where, 0));
}

// Count on the tag: only a plain input line counts; chatter blocking does not
// apply to a counter, whose every accepted edge is a pulse.
void attachCounter(int index, const XMLElement& element, const std::string& where) {
    const int64_t count = attributeOn(element, "Count", where, -1);
    if (count < 0) return;
    const TagInfo& tag = Tag[index];
    InterfaceInfo* card = cardOf(tag);
    if (!isPolledInputType(tag.type) || !card || positionOn(*card, index) < 0 || cardHasOutputTag(*card) ||
        isDoublePoint(index)) {
        gLogger.warn(
            "[COUNT] Count on %s is not on a plain input tag with a line of an input card; the tag counts "
            "nothing",
            where.c_str());
        return;
    }
    g_tagCountEdges[index] = static_cast<CountEdges>(count + 1);
    g_tagCountPeriodMs[index] = static_cast<int32_t>(attributeOn(element, "CountPeriod", where, 0));
    g_tagCountRecord[index] =
        static_cast<int32_t>(attributeOn(element, "CountRecord", where, g_tagCountPeriodMs[index] > 0 ? 0 : 1));
    if (g_tagFilters[index].chatterCount > 0) {
        gLogger.warn("[COUNT] ChatterCount on %s does not apply to a counter: every accepted edge is counted",
                     where.c_str());
        g_tagFilters[index].chatterCount = 0;
    }
}

// Drv's StateDir: a directory named by an absolute path, taken as it is (no
// shell, no expansion). A bad one keeps nothing, said once.
std::string checkedStateDir(const XMLElement* drv) {
    const char* text = drv ? drv->Attribute("StateDir") : nullptr;
    if (!text) return {};
    if (attributeOn(*drv, "StateDir", "Drv", 0) == 0) return {};
    struct stat info {};
    if (stat(text, &info) != 0) {
        gLogger.warn("[COUNT] StateDir=\"%s\" on Drv cannot be used (%s); counts are not kept across restarts", text,
                     std::strerror(errno));
        return {};
    }
    if (!S_ISDIR(info.st_mode)) {
        gLogger.warn("[COUNT] StateDir=\"%s\" on Drv is not a directory; counts are not kept across restarts", text);
        return {};
    }
    return text;
}

bool anyRetainedCounter() {
    for (int index = 0; index < tagCountNow(); ++index)
        if (isCounter(index) && Tag[index].cfgRetain == 1) return true;
    return false;
}

}  // namespace

void detachSecondLine(InterfaceInfo& card, int line) {
    const int position = card.pairedLine[line] - 1;
    g_tagPin2[card.tagIndex[position]] = -1;
    card.pairedLine[position] = 0;
    // The last Pin2 line takes the freed place, so that the lines stay packed.
    const int last = lineCountOf(card) - 1;
    if (line != last) {
        card.pins[line] = card.pins[last];
        card.pairedLine[line] = card.pairedLine[last];
        card.pairedLine[card.pairedLine[line] - 1] = static_cast<uint8_t>(line + 1);
    }
    card.pins[last] = 0;
    card.pairedLine[last] = 0;
    --card.extraLines;
}

void loadPointSettings(const XMLElement& options) {
    g_clockQualityBits = 0;
    g_clockQualityNow.store(0);
    g_doublePointQualityBits = 0x02;
    g_countLostQualityBits = 0x01;
    const XMLElement* drv = options.FirstChildElement("Drv");
    if (drv) {
        g_clockQualityBits = static_cast<uint8_t>(attributeOn(*drv, "ClockQuality", "Drv", 0));
        g_doublePointQualityBits = static_cast<uint8_t>(attributeOn(*drv, "DoublePointQuality", "Drv", 0x02));
        g_countLostQualityBits = static_cast<uint8_t>(attributeOn(*drv, "CountLostQuality", "Drv", 0x01));
    }
    for (int32_t& pin2 : g_tagPin2) pin2 = -1;
    for (int32_t& intermediate : g_tagIntermediateMs) intermediate = 0;
    for (CountEdges& edges : g_tagCountEdges) edges = CountEdges::none;
    for (int32_t& record : g_tagCountRecord) record = 0;
    for (int32_t& period : g_tagCountPeriodMs) period = 0;

    g_anyInputInverted = false;
    for (bool& invert : g_tagInvert) invert = false;
    const XMLElement* tags = options.FirstChildElement("Tags");
    int index = 0;
    for (const XMLElement* tag = tags ? tags->FirstChildElement("Tag") : nullptr; tag && index < tagCountNow();
         tag = tag->NextSiblingElement("Tag"), ++index) {
        const char* name = tag->Attribute("Name");
        const std::string where = "Tag " + std::string(name ? name : "");
        g_tagInvert[index] = attributeOn(*tag, "Invert", where, 0) != 0;
        attachSecondLine(index, *tag, where);
        attachCounter(index, *tag, where);
        if (g_tagInvert[index] && isPolledInputType(Tag[index].type)) g_anyInputInverted = true;
    }
    // A tag that was a counter under the last load kept its line's level
    // instead of its value's.
    for (int at = 0; at < tagCountNow(); ++at) resyncStoredLevel(at);
    g_stateDir.clear();
    if (anyRetainedCounter()) {
        g_stateDir = checkedStateDir(drv);
        if (g_stateDir.empty())
            gLogger.warn(
                "[COUNT] counters with Retain=\"1\" start at 0: Drv has no usable StateDir, so counts are "
                "not kept across restarts");
    }
}
