// dido-attributes: prints the documents' copies of the attribute declarations,
// or writes them into the project's files between their markers, so that the
// README's table, the console README's column table and the fuzz dictionary
// are never edited by hand.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "AttributeDocs.h"

namespace {

constexpr const char* kUsage =
    "usage: dido-attributes --markdown | --columns | --fuzz-dict | --write PROJECT_DIR\n"
    "  --markdown    the README's table of optional attributes\n"
    "  --columns     the console README's table of optional tag columns\n"
    "  --fuzz-dict   the fuzz dictionary's attribute lines\n"
    "  --write DIR   rewrites the generated regions of README.md, tools/host/README.md and\n"
    "                tests/fuzz/config.dict under DIR\n";

int writeRegions(const std::string& root) {
    for (const host::GeneratedRegion& region : host::generatedRegions()) {
        const std::string path = root + "/" + region.file;
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "dido-attributes: cannot read %s\n", path.c_str());
            return 1;
        }
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::optional<std::string> updated = host::withRegionGenerated(text, region);
        if (!updated) {
            std::fprintf(stderr, "dido-attributes: %s lacks the lines '%s%s' and '%s%s'\n", path.c_str(), region.prefix,
                         host::kGeneratedBegin, region.prefix, host::kGeneratedEnd);
            return 1;
        }
        if (*updated == text) continue;
        std::ofstream out(path, std::ios::trunc);
        out << *updated;
        if (!out.flush()) {
            std::fprintf(stderr, "dido-attributes: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s updated\n", path.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string option = argc >= 2 ? argv[1] : "";
    if (argc == 2 && option == "--markdown") return std::fputs(host::attributeMarkdownTable().c_str(), stdout) < 0;
    if (argc == 2 && option == "--columns") return std::fputs(host::tagColumnMarkdownTable().c_str(), stdout) < 0;
    if (argc == 2 && option == "--fuzz-dict") return std::fputs(host::attributeFuzzDictionary().c_str(), stdout) < 0;
    if (argc == 3 && option == "--write") return writeRegions(argv[2]);
    std::fputs(kUsage, argc == 2 && (option == "--help" || option == "-h") ? stdout : stderr);
    return argc == 2 && (option == "--help" || option == "-h") ? 0 : 2;
}
