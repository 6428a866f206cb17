// What a configuration load read beyond the tables it fills: how far it got,
// the interface names and the tags' full interface texts, every optional
// attribute present and every attribute that no element knows. The driver
// itself needs none of it; the console's check and tag listing take what they
// show from it and from the tables, so that they never read the file a second
// way.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "Attributes.h"

struct ConfigReport {
    enum class Stage { unreadable, notXml, noOptions, noSettings, noTags, loaded };
    Stage stage = Stage::unreadable;
    std::string parseError;  // the parser's own text, when the file is no XML

    struct NamedInterface {
        std::string name;
        std::string key;
    };
    std::vector<NamedInterface> interfaces;  // in document order, duplicates included
    int unnamedInterfaces = 0;

    int tagElements = 0;  // all Tag elements, also those beyond the ones loaded
    // Per loaded tag, the interface text in full; nullopt when the tag has none.
    std::vector<std::optional<std::string>> tagInterface;

    struct AttributeUse {
        AttributeElement element;
        std::string where;  // "Drv", "interface C1", "Tag In0"
        int tagIndex = -1;  // on a Tag: its index
        const AttributeDeclaration* declaration;
        std::string text;
        // Read with the declared default as fallback: on Drv, the value used.
        AttributeValue value;
    };
    std::vector<AttributeUse> declared;  // every optional attribute present, in document order

    struct UnknownAttribute {
        std::string where;
        std::string name;
        std::string nearest;  // the nearest known name; empty when none is close
    };
    std::vector<UnknownAttribute> unknown;

    // Per declared attribute (in declaredAttributes() order) that a Tag may
    // carry, the setting of each loaded tag by the loader's rule
    // (resolveTagAttribute); empty for the others.
    std::vector<std::vector<int64_t>> tagSettings;

    // Any of the named optional attributes present anywhere.
    bool uses(std::initializer_list<const char*> names) const;
    // The use of `name` on Drv, or null.
    const AttributeUse* onDrv(const char* name) const;
    // The setting of `declaration` for loaded tag `tagIndex` (see tagSettings);
    // the declared default where there is none.
    int64_t tagSetting(const AttributeDeclaration& declaration, int tagIndex) const;
};

namespace tinyxml2 {
class XMLElement;
}
// Records the optional and unknown attributes of Drv, the interfaces and the
// first `tagCount` tags, and the tags' settings of each declared attribute.
void describeAttributes(const tinyxml2::XMLElement& options, int tagCount, ConfigReport& report);

// loadDriverXML, telling `report` what it read.
void loadDriverConfiguration(const std::string& path, ConfigReport* report);
