// Resolution of SafeState, Interlock, Heartbeat and SafeQuality.
#include "OutputSafety.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>

#include "Attributes.h"
#include "TagAttributeSettings.h"
#include "TagDatabase.h"

OutputSafetyTable::OutputSafetyTable() {
    std::fill(std::begin(safeState), std::end(safeState), SafeState::none);
    std::fill(std::begin(feedbackInput), std::end(feedbackInput), -1);
}

OutputSafetyTable g_outputSafety;
std::atomic<int32_t> g_heartbeatMs{0};
std::atomic<uint8_t> g_safeQuality{16};
std::atomic<uint8_t> g_feedbackQuality{4};

namespace {

using tinyxml2::XMLElement;

const AttributeDeclaration& declared(const char* name) { return *findDeclaredAttribute(name); }

// The attribute's value when `element` carries it, else `inherited`; a bad
// value is warned about and gives `inherited`.
int64_t valueOn(const XMLElement& element, const AttributeDeclaration& declaration, const std::string& where,
                int64_t inherited) {
    const char* text = element.Attribute(declaration.name);
    if (!text) return inherited;
    AttributeValue used = parseAttributeValue(declaration, text, inherited, loadedTagNamed);
    if (used.problem != ValueProblem::none)
        gLogger.warn("%s", attributeValueWarning(declaration, where, text, used).c_str());
    return used.value;
}

void addInterlock(int one, int other) {
    std::vector<int>& partners = g_outputSafety.interlocks[static_cast<std::size_t>(one)];
    if (std::find(partners.begin(), partners.end(), other) == partners.end()) partners.push_back(other);
}

void resolveInterlock(int index, const XMLElement& element) {
    const AttributeDeclaration& interlock = declared("Interlock");
    const std::string where = "Tag " + std::string(Tag[index].name);
    const int64_t partner = valueOn(element, interlock, where, -1);
    if (partner < 0) return;
    const int other = static_cast<int>(partner);
    if (!isOutputType(Tag[index].type) || !isOutputType(Tag[other].type) || other == index) {
        gLogger.warn("[INTERLOCK] %s: Interlock=\"%s\" ignored: both must be distinct DO tags", where.c_str(),
                     Tag[other].name);
        return;
    }
    addInterlock(index, other);
    addInterlock(other, index);
    gLogger.info("[INTERLOCK] %s and %s are never on together", Tag[index].name, Tag[other].name);
}

struct PulseSetting {
    int64_t ms = 0;
    int64_t count = 1;
    int64_t offMs = 0;
};

PulseSetting pulseOn(const XMLElement& element, const std::string& where, PulseSetting inherited) {
    inherited.ms = valueOn(element, declared("PulseMs"), where, inherited.ms);
    inherited.count = valueOn(element, declared("PulseCount"), where, inherited.count);
    inherited.offMs = valueOn(element, declared("PulseOffMs"), where, inherited.offMs);
    return inherited;
}

// PulseMs, PulseCount and PulseOffMs: Tag over its interface over Drv, each on its own.
void loadPulses(const XMLElement& options) {
    g_outputSafety.anyPulse = false;
    PulseSetting driverWide;
    if (const XMLElement* drv = options.FirstChildElement("Drv")) driverWide = pulseOn(*drv, "Drv", driverWide);
    std::unordered_map<std::string, PulseSetting> byInterfaceName;
    if (const XMLElement* settings = options.FirstChildElement("settings"))
        for (const XMLElement* card = settings->FirstChildElement("interface"); card;
             card = card->NextSiblingElement("interface"))
            if (const char* name = card->Attribute("Name"))
                byInterfaceName[name] = pulseOn(*card, "interface " + std::string(name), driverWide);
    const XMLElement* tags = options.FirstChildElement("Tags");
    int index = 0;
    for (const XMLElement* tag = tags ? tags->FirstChildElement("Tag") : nullptr; tag && index < tagCountNow();
         tag = tag->NextSiblingElement("Tag"), ++index) {
        PulseSetting resolved = driverWide;
        if (const char* card = tag->Attribute("interface")) {
            auto found = byInterfaceName.find(card);
            if (found != byInterfaceName.end()) resolved = found->second;
        }
        resolved = pulseOn(*tag, "Tag " + std::string(Tag[index].name), resolved);
        const bool output = isOutputType(Tag[index].type);
        g_outputSafety.pulseMs[index] = output ? static_cast<int32_t>(resolved.ms) : 0;
        g_outputSafety.pulseCount[index] = static_cast<int32_t>(resolved.count);
        g_outputSafety.pulseOffMs[index] = static_cast<int32_t>(resolved.offMs ? resolved.offMs : resolved.ms);
        if (output && resolved.ms > 0) g_outputSafety.anyPulse = true;
    }
    for (; index < kMaxTags; ++index) g_outputSafety.pulseMs[index] = 0;
}

struct FeedbackSetting {
    int64_t readBack = 0;
    int64_t ms = 1000;
};

FeedbackSetting feedbackOn(const XMLElement& element, const std::string& where, FeedbackSetting inherited) {
    inherited.readBack = valueOn(element, declared("ReadBack"), where, inherited.readBack);
    inherited.ms = valueOn(element, declared("FeedbackMs"), where, inherited.ms);
    return inherited;
}

void resolveFeedbackInput(int index, const XMLElement& element, const std::string& where) {
    const int64_t input = valueOn(element, declared("Feedback"), where, -1);
    if (input < 0 || !isOutputType(Tag[index].type)) return;
    if (!isPolledInputType(Tag[input].type)) {
        gLogger.warn("[FEEDBACK] %s: Feedback=\"%s\" ignored: it must name an input tag", where.c_str(),
                     Tag[input].name);
        return;
    }
    g_outputSafety.feedbackInput[index] = static_cast<int32_t>(input);
}

// ReadBack and FeedbackMs: Tag over its interface over Drv; Feedback and
// FeedbackQuality on their one element each.
void loadFeedback(const XMLElement& options) {
    g_outputSafety.anyWriteRecords = false;
    std::fill(std::begin(g_outputSafety.writeRecords), std::end(g_outputSafety.writeRecords), false);
    std::fill(std::begin(g_outputSafety.feedbackInput), std::end(g_outputSafety.feedbackInput), -1);
    FeedbackSetting driverWide;
    int64_t quality = 4;
    if (const XMLElement* drv = options.FirstChildElement("Drv")) {
        driverWide = feedbackOn(*drv, "Drv", driverWide);
        quality = valueOn(*drv, declared("FeedbackQuality"), "Drv", 4);
    }
    g_feedbackQuality.store(static_cast<uint8_t>(quality));
    std::unordered_map<std::string, FeedbackSetting> byInterfaceName;
    if (const XMLElement* settings = options.FirstChildElement("settings"))
        for (const XMLElement* card = settings->FirstChildElement("interface"); card;
             card = card->NextSiblingElement("interface"))
            if (const char* name = card->Attribute("Name"))
                byInterfaceName[name] = feedbackOn(*card, "interface " + std::string(name), driverWide);
    const XMLElement* tags = options.FirstChildElement("Tags");
    int index = 0;
    for (const XMLElement* tag = tags ? tags->FirstChildElement("Tag") : nullptr; tag && index < tagCountNow();
         tag = tag->NextSiblingElement("Tag"), ++index) {
        FeedbackSetting resolved = driverWide;
        if (const char* card = tag->Attribute("interface")) {
            auto found = byInterfaceName.find(card);
            if (found != byInterfaceName.end()) resolved = found->second;
        }
        const std::string where = "Tag " + std::string(Tag[index].name);
        resolved = feedbackOn(*tag, where, resolved);
        resolveFeedbackInput(index, *tag, where);
        if (!isOutputType(Tag[index].type)) continue;
        g_outputSafety.feedbackMs[index] = static_cast<int32_t>(resolved.ms);
        // A Feedback input needs the write's record too: its verdict is one.
        const bool records = resolved.readBack != 0 || g_outputSafety.feedbackInput[index] >= 0;
        g_outputSafety.writeRecords[index] = records;
        if (records) g_outputSafety.anyWriteRecords = true;
    }
}

}  // namespace

void loadOutputSafety(const XMLElement& options) {
    g_outputSafety.anySafeState = false;
    std::fill(std::begin(g_outputSafety.safeState), std::end(g_outputSafety.safeState), SafeState::none);
    g_outputSafety.interlocks.assign(static_cast<std::size_t>(tagCountNow()), {});
    const AttributeDeclaration& safeState = declared("SafeState");

    int64_t driverWide = -1;
    int32_t heartbeat = 0;
    int32_t quality = 16;
    if (const XMLElement* drv = options.FirstChildElement("Drv")) {
        driverWide = valueOn(*drv, safeState, "Drv", -1);
        heartbeat = static_cast<int32_t>(valueOn(*drv, declared("Heartbeat"), "Drv", 0));
        quality = static_cast<int32_t>(valueOn(*drv, declared("SafeQuality"), "Drv", 16));
    }
    g_heartbeatMs.store(heartbeat);
    g_safeQuality.store(static_cast<uint8_t>(quality));

    std::unordered_map<std::string, int64_t> byInterfaceName;
    if (const XMLElement* settings = options.FirstChildElement("settings"))
        for (const XMLElement* card = settings->FirstChildElement("interface"); card;
             card = card->NextSiblingElement("interface"))
            if (const char* name = card->Attribute("Name"))
                byInterfaceName[name] = valueOn(*card, safeState, "interface " + std::string(name), driverWide);
    loadPulses(options);
    loadFeedback(options);

    const XMLElement* tags = options.FirstChildElement("Tags");
    int index = 0;
    for (const XMLElement* tag = tags ? tags->FirstChildElement("Tag") : nullptr; tag && index < tagCountNow();
         tag = tag->NextSiblingElement("Tag"), ++index) {
        int64_t resolved = driverWide;
        if (const char* card = tag->Attribute("interface")) {
            auto found = byInterfaceName.find(card);
            if (found != byInterfaceName.end()) resolved = found->second;
        }
        resolved = valueOn(*tag, safeState, "Tag " + std::string(Tag[index].name), resolved);
        // Only an output has a level to be driven to.
        if (!isOutputType(Tag[index].type)) continue;
        g_outputSafety.safeState[index] = static_cast<SafeState>(resolved);
        if (resolved >= 0) g_outputSafety.anySafeState = true;
    }
    index = 0;
    for (const XMLElement* tag = tags ? tags->FirstChildElement("Tag") : nullptr; tag && index < tagCountNow();
         tag = tag->NextSiblingElement("Tag"), ++index)
        resolveInterlock(index, *tag);
}

const char* safeStateText(SafeState state) {
    switch (state) {
        case SafeState::off: return "0";
        case SafeState::on: return "1";
        case SafeState::hold: return "hold";
        case SafeState::none: break;
    }
    return "-";
}
