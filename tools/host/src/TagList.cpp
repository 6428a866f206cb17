/*
 * Turns the configuration's XML into a TagList. The interface cards are read first, into a map by
 * name, because each tag looks its card up there; the debounce and chatter settings come last and
 * are laid over the finished list by position. A tag's index is its place among the <Tag>
 * elements, so none may be skipped or reordered on the way. A failure returns no list and leaves
 * its message in `error`.
 */
#include "TagList.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "tagdb/FilterSettings.h"
#include "tagdb/Limits.h"

namespace host {
namespace {

// What the driver keeps of a tag's texts.
constexpr std::size_t kNameKept = kTagNameSize - 1;
constexpr std::size_t kTypeKept = kTagTypeKept;

// A missing attribute gives an empty string, the same as an empty one; a longer text is cut to its
// first `kept` bytes.
std::string attributeText(const tinyxml2::XMLElement& element, const char* name, std::size_t kept = std::string::npos) {
    const char* text = element.Attribute(name);
    if (!text) return {};
    return std::string(text).substr(0, kept);
}

using InterfaceMap = std::map<std::string, std::pair<int, int>>;  // Name -> (bus, ID)

InterfaceMap readInterfaces(const tinyxml2::XMLElement* settings) {
    InterfaceMap interfaces;
    for (auto* card = settings->FirstChildElement("interface"); card; card = card->NextSiblingElement("interface")) {
        const char* name = card->Attribute("Name");
        if (!name) continue;
        // Of two cards with the same name the later one wins. A missing or non-numeric bus or ID
        // counts as 0.
        interfaces[name] = {card->IntAttribute("I2CBus", 0), card->IntAttribute("ID", 0)};
    }
    return interfaces;
}

TagEntry readTag(const tinyxml2::XMLElement& element, int index, const InterfaceMap& interfaces) {
    TagEntry tag;
    tag.index = index;
    tag.name = attributeText(element, "Name", kNameKept);
    tag.type = attributeText(element, "Type", kTypeKept);
    tag.pin = std::atoi(attributeText(element, "Pin").c_str());
    if (const char* card = element.Attribute("interface")) {
        tag.interfaceName = card;
        // Without a matching card the tag keeps its interface name, but bus and ID stay at -1.
        if (auto found = interfaces.find(card); found != interfaces.end()) {
            tag.interfaceFound = true;
            tag.i2cBus = found->second.first;
            tag.id = found->second.second;
        }
    }
    return tag;
}

void applyFilterSettings(const tinyxml2::XMLElement& options, TagList& list) {
    // Needs the final tag count, so it runs after all tags are read. The messages about the
    // settings are dropped here.
    FilterConfiguration filters = resolveFilterSettings(options, static_cast<int>(list.tags.size()),
                                                        [](FilterMessageLevel, const std::string&) {});
    list.filtersConfigured = filters.anyAttribute;
    for (std::size_t index = 0; index < list.tags.size() && index < filters.tags.size(); ++index) {
        TagEntry& tag = list.tags[index];
        const TagFilterSettings& settings = filters.tags[index];
        tag.debounceMs = settings.debounceMs;
        tag.chatterCount = settings.chatterCount;
        tag.chatterWindowMs = settings.chatterWindowMs;
        // With no chatter count the bits are 0, which makes blockedIn() false for every quality.
        tag.chatterBits = settings.chatterCount > 0 ? filters.chatterQuality : 0;
    }
}

}  // namespace

std::string TagEntry::debounceText() const { return debounceMs > 0 ? std::to_string(debounceMs) + " ms" : "-"; }

std::string TagEntry::chatterText() const {
    if (chatterCount <= 0) return "-";
    return ">" + std::to_string(chatterCount) + " in " + std::to_string(chatterWindowMs) + " ms";
}

std::string TagEntry::interfaceText() const {
    if (interfaceName.empty()) return "-";
    // Must come before the bus test: an unknown card still has the default bus -1 and would show
    // as on-board.
    if (!interfaceFound) return interfaceName + " (not configured)";
    if (i2cBus == -1) return interfaceName + " (on-board)";
    return interfaceName + " (bus " + std::to_string(i2cBus) + ", ID " + std::to_string(id) + ")";
}

std::optional<TagList> loadTagList(const std::string& path, std::string& error) {
    // Opened here rather than by the parser, so that the message can say why.
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        error = "cannot read configuration '" + path + "': " + std::strerror(errno);
        return std::nullopt;
    }
    tinyxml2::XMLDocument document;
    tinyxml2::XMLError parsed = document.LoadFile(file);
    // The parser leaves a file it was handed open, so it is closed here, before the result is
    // looked at.
    std::fclose(file);
    if (parsed != tinyxml2::XML_SUCCESS) {
        error = "cannot read configuration '" + path + "': " + document.ErrorStr();
        return std::nullopt;
    }
    const tinyxml2::XMLElement* options = document.FirstChildElement("Options");
    const tinyxml2::XMLElement* settings = options ? options->FirstChildElement("settings") : nullptr;
    const tinyxml2::XMLElement* tags = options ? options->FirstChildElement("Tags") : nullptr;
    // The driver loads no tags from a file without these.
    const char* missing = !options ? "<Options>" : !settings ? "<settings>" : !tags ? "<Tags>" : nullptr;
    if (missing) {
        error = "configuration '" + path + "' has no " + missing + " element";
        return std::nullopt;
    }
    InterfaceMap interfaces = readInterfaces(settings);
    TagList list;
    list.path = path;
    for (auto* tag = tags->FirstChildElement("Tag"); tag && list.tags.size() < kMaxTags;
         tag = tag->NextSiblingElement("Tag")) {
        // The size before the push is the index: the third <Tag> gets 2. findTag() relies on index
        // and position being equal. Elements past kMaxTags are left out, and an empty <Tags> gives
        // an empty list, not an error.
        list.tags.push_back(readTag(*tag, static_cast<int>(list.tags.size()), interfaces));
    }
    applyFilterSettings(*options, list);
    return list;
}

}  // namespace host
