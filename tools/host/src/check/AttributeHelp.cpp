#include "AttributeHelp.h"

#include "TagList.h"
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

std::string attributeMarkdownTable() {
    std::string text = "| Attribute | On | Values | Absent | Meaning |\n|---|---|---|---|---|\n";
    for (const AttributeDeclaration& declaration : declaredAttributes()) {
        AttributeFacts facts = attributeFacts(declaration);
        text += "| `" + std::string(declaration.name) + "` | " + facts.elements + " | " + facts.values + " | " +
                facts.absent + " | " + declaration.meaning + " |\n";
    }
    return text;
}

std::string tagColumnMarkdownTable() {
    std::string text = "| Column | Shows the effect of |\n|---|---|\n";
    for (const TagColumn& column : optionalTagColumns()) {
        std::string names;
        std::size_t start = 0;
        while (start < column.attributes.size()) {
            std::size_t end = column.attributes.find(' ', start);
            if (end == std::string::npos) end = column.attributes.size();
            names += (names.empty() ? "`" : ", `") + column.attributes.substr(start, end - start) + "`";
            start = end + 1;
        }
        text += "| `" + column.header + "` | " + names + " |\n";
    }
    return text;
}

std::string attributeFuzzDictionary() {
    std::string text;
    for (const AttributeDeclaration& declaration : declaredAttributes())
        text += "\"" + std::string(declaration.name) + "=\"\n";
    for (const AttributeDeclaration& declaration : declaredAttributes())
        for (const char* word : declaration.words)
            // A number is in the dictionary's values already.
            if (!(*word >= '0' && *word <= '9')) text += "\"" + std::string(word) + "\"\n";
    return text;
}

const std::vector<GeneratedRegion>& generatedRegions() {
    static const std::vector<GeneratedRegion> regions = {
        {"README.md", "<!-- ", attributeMarkdownTable},
        {"tools/host/README.md", "<!-- ", tagColumnMarkdownTable},
        {"tests/fuzz/config.dict", "# ", attributeFuzzDictionary},
    };
    return regions;
}

namespace {

// Where the region's content begins and ends in `text`.
std::optional<std::pair<std::size_t, std::size_t>> regionBounds(const std::string& text,
                                                                const GeneratedRegion& region) {
    const std::size_t begin = text.find(std::string(region.prefix) + kGeneratedBegin);
    if (begin == std::string::npos) return std::nullopt;
    const std::size_t contentBegin = text.find('\n', begin);
    if (contentBegin == std::string::npos) return std::nullopt;
    const std::size_t end = text.find(std::string(region.prefix) + kGeneratedEnd, contentBegin);
    if (end == std::string::npos) return std::nullopt;
    return std::pair{contentBegin + 1, end};
}

}  // namespace

std::optional<std::string> withRegionGenerated(const std::string& text, const GeneratedRegion& region) {
    auto bounds = regionBounds(text, region);
    if (!bounds) return std::nullopt;
    return text.substr(0, bounds->first) + region.generate() + text.substr(bounds->second);
}

std::optional<std::string> generatedContent(const std::string& text, const GeneratedRegion& region) {
    auto bounds = regionBounds(text, region);
    if (!bounds) return std::nullopt;
    return text.substr(bounds->first, bounds->second - bounds->first);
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
