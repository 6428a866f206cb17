// The driver's table of per-point settings, filled at every load.
#include "PointSettings.h"

#include <string>

#include "Attributes.h"

bool g_tagInvert[kMaxTags];
bool g_anyInputInverted = false;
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

}  // namespace

void loadPointSettings(const XMLElement& options) {
    g_clockQualityBits = 0;
    g_clockQualityNow.store(0);
    if (const XMLElement* drv = options.FirstChildElement("Drv"))
        g_clockQualityBits = static_cast<uint8_t>(attributeOn(*drv, "ClockQuality", "Drv", 0));

    g_anyInputInverted = false;
    for (bool& invert : g_tagInvert) invert = false;
    const XMLElement* tags = options.FirstChildElement("Tags");
    int index = 0;
    for (const XMLElement* tag = tags ? tags->FirstChildElement("Tag") : nullptr; tag && index < tagCountNow();
         tag = tag->NextSiblingElement("Tag"), ++index) {
        const char* name = tag->Attribute("Name");
        g_tagInvert[index] = attributeOn(*tag, "Invert", "Tag " + std::string(name ? name : ""), 0) != 0;
        if (g_tagInvert[index] && isPolledInputType(Tag[index].type)) g_anyInputInverted = true;
    }
}
