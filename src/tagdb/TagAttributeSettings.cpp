// The loader's rule for a per-tag setting: Tag over its interface over Drv.
#include "TagAttributeSettings.h"

#include <unordered_map>

#include "TagDatabase.h"

namespace {

using tinyxml2::XMLElement;

struct Reading {
    const AttributeDeclaration& declaration;
    const AttributeWarning& warn;
    const TagResolver& resolveTag;

    // The element's value when it carries the attribute, else `inherited`.
    int64_t on(const XMLElement& element, AttributeElement kind, const std::string& where, int64_t inherited) const {
        const char* text = (declaration.elements & kind) ? element.Attribute(declaration.name) : nullptr;
        if (!text) return inherited;
        AttributeValue used = parseAttributeValue(declaration, text, inherited, resolveTag);
        if (used.problem != ValueProblem::none && warn) warn(attributeValueWarning(declaration, where, text, used));
        return used.value;
    }
};

std::string nameOf(const XMLElement& element) {
    const char* name = element.Attribute("Name");
    return name ? name : "";
}

}  // namespace

std::vector<int64_t> resolveTagAttribute(const XMLElement& options, const AttributeDeclaration& declaration,
                                         int tagCount, const AttributeWarning& warn, const TagResolver& resolveTag) {
    const Reading reading{declaration, warn, resolveTag};
    const bool inherits = declaration.mostSpecificWins;
    int64_t driverWide = declaration.defaultValue;
    if (const XMLElement* drv = options.FirstChildElement("Drv"); drv && inherits)
        driverWide = reading.on(*drv, kOnDrv, "Drv", driverWide);

    std::unordered_map<std::string, int64_t> byInterfaceName;
    if (const XMLElement* settings = options.FirstChildElement("settings"); settings && inherits)
        for (const XMLElement* card = settings->FirstChildElement("interface"); card;
             card = card->NextSiblingElement("interface"))
            if (card->Attribute("Name"))
                byInterfaceName[nameOf(*card)] =
                    reading.on(*card, kOnInterface, "interface " + nameOf(*card), driverWide);

    std::vector<int64_t> settings;
    const XMLElement* tags = options.FirstChildElement("Tags");
    for (const XMLElement* tag = tags ? tags->FirstChildElement("Tag") : nullptr;
         tag && static_cast<int>(settings.size()) < tagCount; tag = tag->NextSiblingElement("Tag")) {
        int64_t inherited = driverWide;
        if (const char* card = tag->Attribute("interface"); card && inherits) {
            auto found = byInterfaceName.find(card);
            if (found != byInterfaceName.end()) inherited = found->second;
        }
        settings.push_back(reading.on(*tag, kOnTag, "Tag " + nameOf(*tag), inherited));
    }
    return settings;
}

std::optional<int64_t> loadedTagNamed(std::string_view name) {
    for (int index = 0; index < tagCountNow(); ++index)
        if (name.substr(0, kTagNameSize - 1) == Tag[index].name) return index;
    return std::nullopt;
}
