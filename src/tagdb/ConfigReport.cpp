// The optional and unknown attributes of a configuration, for the console.
#include "ConfigReport.h"

#include <tinyxml2.h>

#include <cstring>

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

namespace {

// A tag reference names a loaded tag by its Name, as the table stores it.
std::optional<int64_t> loadedTagNamed(std::string_view name) {
    for (int index = 0; index < tagCountNow(); ++index)
        if (name.substr(0, kTagNameSize - 1) == Tag[index].name) return index;
    return std::nullopt;
}

bool isBaseAttribute(const char* name, AttributeElement element) {
    for (const char* base : baseAttributes(element))
        if (std::strcmp(base, name) == 0) return true;
    return false;
}

void describeElement(const tinyxml2::XMLElement& element, AttributeElement kind, const std::string& where, int tagIndex,
                     ConfigReport& report, int interfaceIndex = -1) {
    for (const tinyxml2::XMLAttribute* attribute = element.FirstAttribute(); attribute; attribute = attribute->Next()) {
        const char* name = attribute->Name();
        if (isBaseAttribute(name, kind)) continue;
        const AttributeDeclaration* declaration = findDeclaredAttribute(name);
        if (declaration && (declaration->elements & kind)) {
            report.declared.push_back(
                {kind, where, tagIndex, declaration, attribute->Value(),
                 parseAttributeValue(*declaration, attribute->Value(), declaration->defaultValue, loadedTagNamed),
                 interfaceIndex});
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

int64_t ConfigReport::tagSetting(const AttributeDeclaration& declaration, int tagIndex) const {
    // The interface a tag inherits from is the last one carrying its Name.
    int card = -1;
    if (tagIndex >= 0 && static_cast<std::size_t>(tagIndex) < tagInterface.size())
        if (const std::optional<std::string>& name = tagInterface[static_cast<std::size_t>(tagIndex)])
            for (std::size_t i = 0; i < interfaces.size(); ++i)
                if (interfaces[i].name == *name) card = static_cast<int>(i);
    auto valueOn = [&](AttributeElement element, int64_t inherited) {
        for (const AttributeUse& use : declared)
            if (use.declaration == &declaration && use.element == element &&
                (element != kOnTag || use.tagIndex == tagIndex) &&
                (element != kOnInterface || use.interfaceIndex == card))
                return parseAttributeValue(declaration, use.text, inherited, loadedTagNamed).value;
        return inherited;
    };
    int64_t setting = declaration.defaultValue;
    if (declaration.mostSpecificWins) setting = valueOn(kOnInterface, valueOn(kOnDrv, setting));
    return valueOn(kOnTag, setting);
}

void describeAttributes(const tinyxml2::XMLElement& options, int tagCount, ConfigReport& report) {
    if (const tinyxml2::XMLElement* drv = options.FirstChildElement("Drv"))
        describeElement(*drv, kOnDrv, "Drv", -1, report);
    int named = 0;
    if (const tinyxml2::XMLElement* settings = options.FirstChildElement("settings"))
        for (auto* card = settings->FirstChildElement("interface"); card; card = card->NextSiblingElement("interface"))
            describeElement(*card, kOnInterface,
                            card->Attribute("Name") ? "interface " + textOf(*card, "Name") : "interface (no Name)", -1,
                            report, card->Attribute("Name") ? named++ : -1);
    const tinyxml2::XMLElement* tags = options.FirstChildElement("Tags");
    int index = 0;
    for (auto* tag = tags ? tags->FirstChildElement("Tag") : nullptr; tag && index < tagCount;
         tag = tag->NextSiblingElement("Tag"), ++index)
        describeElement(*tag, kOnTag, "Tag " + textOf(*tag, "Name"), index, report);
}
