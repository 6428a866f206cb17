#include "AttributeHelp.h"

#include "tagdb/Attributes.h"

namespace host {
namespace {

std::string elementsText(const AttributeDeclaration& declaration) {
    std::string text;
    // Listed most specific first: the order in which they win.
    for (auto [bit, name] : {std::pair{kOnTag, "Tag"}, {kOnInterface, "interface"}, {kOnDrv, "Drv"}})
        if (declaration.elements & bit)
            text += (text.empty() ? "" : declaration.mostSpecificWins ? " > " : ", ") + std::string(name);
    return text;
}

std::string valuesText(const AttributeDeclaration& declaration) {
    switch (declaration.kind) {
        case AttributeKind::flag: return "1 or 0";
        case AttributeKind::tagReference: return "a tag's Name";
        case AttributeKind::path: return "an absolute directory path";
        case AttributeKind::enumeration: {
            std::string text;
            for (const char* word : declaration.words) text += (text.empty() ? "" : ", ") + std::string(word);
            return text;
        }
        case AttributeKind::integer: break;
    }
    std::string text = std::to_string(declaration.low) + " to " + std::to_string(declaration.high);
    return *declaration.unit ? text + " " + declaration.unit : text;
}

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string absentText(const AttributeDeclaration& declaration) {
    if (declaration.kind == AttributeKind::flag) return "off";
    if (declaration.defaultValue < declaration.low || declaration.defaultValue > declaration.high) return "unset";
    return attributeValueText(declaration, declaration.defaultValue);
}

}  // namespace

AttributeFacts attributeFacts(const AttributeDeclaration& declaration) {
    return {elementsText(declaration), valuesText(declaration), absentText(declaration)};
}

std::string attributeHelpText() {
    std::string text =
        "Optional configuration attributes (a bad value is a warning in the driver's log and a problem\n"
        "for --check, which also names unknown attributes):\n";
    for (const AttributeDeclaration& declaration : declaredAttributes()) {
        AttributeFacts facts = attributeFacts(declaration);
        text += "  " + padded(declaration.name, 15) + " on " + padded(facts.elements, 26) + " " + facts.values +
                "; absent: " + facts.absent + "\n";
        text += "  " + std::string(17, ' ') + declaration.meaning + "\n";
    }
    return text;
}

}  // namespace host
