// The optional and unknown attributes of a configuration, for the console.
#include "ConfigReport.h"

#include <tinyxml2.h>

#include <cstring>

#include "TagAttributeSettings.h"
#include "TagDatabase.h"

bool ConfigReport::uses(std::initializer_list<const char*> names) const {
    for (const AttributeUse& use : declared)
        for (const char* name : names)
            if (std::strcmp(use.declaration->name, name) == 0) return true;
    return false;
}

const ConfigReport::AttributeUse* ConfigReport::onDrv(const char* name) const {
    for (const AttributeUse& use : declared)
        if (use.element == kOnDrv && std::strcmp(use.declaration->name, name) == 0) return &use;
    return nullptr;
}

int64_t ConfigReport::tagSetting(const AttributeDeclaration& declaration, int tagIndex) const {
    const std::size_t position = static_cast<std::size_t>(&declaration - declaredAttributes().data());
    if (position >= tagSettings.size() || tagIndex < 0 ||
        static_cast<std::size_t>(tagIndex) >= tagSettings[position].size())
        return declaration.defaultValue;
    return tagSettings[position][static_cast<std::size_t>(tagIndex)];
}

namespace {

bool isBaseAttribute(const char* name, AttributeElement element) {
    for (const char* base : baseAttributes(element))
        if (std::strcmp(base, name) == 0) return true;
    return false;
}

void describeElement(const tinyxml2::XMLElement& element, AttributeElement kind, const std::string& where, int tagIndex,
                     ConfigReport& report) {
    for (const tinyxml2::XMLAttribute* attribute = element.FirstAttribute(); attribute; attribute = attribute->Next()) {
        const char* name = attribute->Name();
        if (isBaseAttribute(name, kind)) continue;
        const AttributeDeclaration* declaration = findDeclaredAttribute(name);
        if (declaration && (declaration->elements & kind)) {
            report.declared.push_back(
                {kind, where, tagIndex, declaration, attribute->Value(),
                 parseAttributeValue(*declaration, attribute->Value(), declaration->defaultValue, loadedTagNamed)});
            continue;
        }
        report.unknown.push_back({where, name, nearestAttributeName(name, kind)});
    }
}

std::string textOf(const tinyxml2::XMLElement& element, const char* name) {
    const char* text = element.Attribute(name);
    return text ? text : "";
}

}  // namespace

void describeAttributes(const tinyxml2::XMLElement& options, int tagCount, ConfigReport& report) {
    if (const tinyxml2::XMLElement* drv = options.FirstChildElement("Drv"))
        describeElement(*drv, kOnDrv, "Drv", -1, report);
    if (const tinyxml2::XMLElement* settings = options.FirstChildElement("settings"))
        for (auto* card = settings->FirstChildElement("interface"); card; card = card->NextSiblingElement("interface"))
            describeElement(*card, kOnInterface,
                            card->Attribute("Name") ? "interface " + textOf(*card, "Name") : "interface (no Name)", -1,
                            report);
    const tinyxml2::XMLElement* tags = options.FirstChildElement("Tags");
    int index = 0;
    for (auto* tag = tags ? tags->FirstChildElement("Tag") : nullptr; tag && index < tagCount;
         tag = tag->NextSiblingElement("Tag"), ++index)
        describeElement(*tag, kOnTag, "Tag " + textOf(*tag, "Name"), index, report);
    // Without warnings: the driver's own pass for the attribute gives them.
    report.tagSettings.clear();
    for (const AttributeDeclaration& declaration : declaredAttributes())
        report.tagSettings.push_back((declaration.elements & kOnTag)
                                         ? resolveTagAttribute(options, declaration, tagCount, {}, loadedTagNamed)
                                         : std::vector<int64_t>());
}
