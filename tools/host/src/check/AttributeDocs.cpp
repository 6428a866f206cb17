#include "AttributeDocs.h"

#include "AttributeHelp.h"
#include "TagList.h"
#include "tagdb/Attributes.h"

namespace host {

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

}  // namespace host
