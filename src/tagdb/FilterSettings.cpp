// Resolution of the debounce and chatter attributes to one setting per tag.
#include "FilterSettings.h"

#include <unordered_map>

#include "Attributes.h"
#include "Limits.h"
#include "TagDatabase.h"

namespace {

using tinyxml2::XMLElement;

const AttributeDeclaration& declared(const char* name) { return *findDeclaredAttribute(name); }
const AttributeDeclaration& kDebounce = declared("Debounce");
const AttributeDeclaration& kChatterCount = declared("ChatterCount");
const AttributeDeclaration& kChatterWindow = declared("ChatterWindow");
const AttributeDeclaration& kChatterQuality = declared("ChatterQuality");
const AttributeDeclaration* const kPerTagAttributes[] = {&kDebounce, &kChatterCount, &kChatterWindow};

// Applies the attribute when the element carries it; `where` names the element in messages.
void applyAttribute(const XMLElement& element, const AttributeDeclaration& declaration, const std::string& where,
                    int32_t& setting, const FilterMessage& report) {
    const char* text = element.Attribute(declaration.name);
    if (!text) return;
    AttributeValue used = parseAttributeValue(declaration, text, setting);
    if (used.problem != ValueProblem::none)
        report(FilterMessageLevel::warn, attributeValueWarning(declaration, where, text, used));
    setting = static_cast<int32_t>(used.value);
}

void applySettings(const XMLElement& element, const std::string& where, TagFilterSettings& settings,
                   const FilterMessage& report) {
    applyAttribute(element, kDebounce, where, settings.debounceMs, report);
    applyAttribute(element, kChatterCount, where, settings.chatterCount, report);
    applyAttribute(element, kChatterWindow, where, settings.chatterWindowMs, report);
}

bool carriesPerTagAttribute(const XMLElement& element) {
    for (const AttributeDeclaration* declaration : kPerTagAttributes)
        if (element.Attribute(declaration->name)) return true;
    return false;
}

// Turns an absent attribute into an empty string, as std::string must not be built from a null
// pointer.
std::string textOf(const XMLElement& element, const char* attribute) {
    const char* text = element.Attribute(attribute);
    return text ? text : "";
}

// The loader's rule, on the part of the type the loader keeps.
bool isPolledInput(const XMLElement& tag) {
    return isPolledInputType(textOf(tag, "Type").substr(0, kTagTypeKept).c_str());
}

}  // namespace

FilterConfiguration resolveFilterSettings(const XMLElement& options, int maxTags, const FilterMessage& report) {
    FilterConfiguration configuration;
    TagFilterSettings driverWide;
    if (const XMLElement* drv = options.FirstChildElement("Drv")) {
        configuration.anyAttribute = carriesPerTagAttribute(*drv) || drv->Attribute(kChatterQuality.name);
        applySettings(*drv, "Drv", driverWide, report);
        int32_t quality = configuration.chatterQuality;
        applyAttribute(*drv, kChatterQuality, "Drv", quality, report);
        configuration.chatterQuality = static_cast<uint8_t>(quality);
    }

    std::unordered_map<std::string, TagFilterSettings> byInterfaceName;
    if (const XMLElement* settings = options.FirstChildElement("settings")) {
        for (const XMLElement* card = settings->FirstChildElement("interface"); card;
             card = card->NextSiblingElement("interface")) {
            const char* name = card->Attribute("Name");
            if (!name) continue;
            configuration.anyAttribute = configuration.anyAttribute || carriesPerTagAttribute(*card);
            TagFilterSettings resolved = driverWide;
            applySettings(*card, "interface " + std::string(name), resolved, report);
            byInterfaceName[name] = resolved;
        }
    }

    const XMLElement* tags = options.FirstChildElement("Tags");
    for (const XMLElement* tag = tags ? tags->FirstChildElement("Tag") : nullptr;
         tag && static_cast<int>(configuration.tags.size()) < maxTags; tag = tag->NextSiblingElement("Tag")) {
        TagFilterSettings resolved = driverWide;
        if (const char* card = tag->Attribute("interface")) {
            auto found = byInterfaceName.find(card);
            if (found != byInterfaceName.end()) resolved = found->second;
        }
        const bool ownAttributes = carriesPerTagAttribute(*tag);
        configuration.anyAttribute = configuration.anyAttribute || ownAttributes;
        std::string name = textOf(*tag, "Name");
        applySettings(*tag, "Tag " + name, resolved, report);
        if (!isPolledInput(*tag)) {
            if (ownAttributes)
                report(FilterMessageLevel::debug,
                       "[FILTER] Tag " + name + ": Debounce and Chatter settings ignored, the tag is no polled input");
            resolved = TagFilterSettings{0, 0, resolved.chatterWindowMs};
        }
        configuration.tags.push_back(resolved);
    }
    return configuration;
}
