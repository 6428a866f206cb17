// The optional configuration attributes as `dido-host --help` lists them, made
// from their declarations (tagdb/Attributes.h), so that the help cannot miss one.
#pragma once

#include <string>

struct AttributeDeclaration;

namespace host {

// What the help and the README's table say of one attribute.
struct AttributeFacts {
    std::string elements;  // "Tag > interface > Drv" (the most specific wins) or "Drv"
    std::string values;    // "0 to 60000 ms", "1 or 0"
    std::string absent;    // "0 ms", "off", "unset"
};
AttributeFacts attributeFacts(const AttributeDeclaration& declaration);

// A heading and one line per declared attribute: where it may stand, its
// values, its value when absent, and what it does.
std::string attributeHelpText();

}  // namespace host
