// Resolution of the debounce and chatter attributes to one setting per tag.
#include "FilterSettings.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

using tinyxml2::XMLElement;

// Has to equal kTagTypeKept in Limits.h; otherwise this code and the loader would disagree on
// which tags carry ".s".
constexpr std::size_t kTypeKept = 4;  // the loader keeps this much of a tag's type

// Both bounds are themselves allowed values.
struct Range {
    const char* attribute;
    int32_t low;
    int32_t high;
};
constexpr Range kDebounce{"Debounce", 0, kMaxDebounceMs};
constexpr Range kChatterCount{"ChatterCount", 0, kMaxChatterCount};
constexpr Range kChatterWindow{"ChatterWindow", kMinChatterWindowMs, kMaxChatterWindowMs};
constexpr Range kChatterQuality{"ChatterQuality", 0, 255};
// ChatterQuality is left out because it is read from Drv alone and is the same for all tags.
constexpr const Range* kPerTagRanges[] = {&kDebounce, &kChatterCount, &kChatterWindow};

// The same decimal rule as every other numeric attribute (atoi's), read wide
// enough that a huge number is reported as out of range rather than wrapped.
long long decimalOf(const char* text) { return std::strtoll(text, nullptr, 10); }

// Applies the attribute when the element carries it; `where` names the element in messages.
void applyAttribute(const XMLElement& element, const Range& range, const std::string& where, int32_t& setting,
                    const FilterMessage& report) {
    const char* text = element.Attribute(range.attribute);
    // An absent attribute leaves the setting as it came in. The layering rests on this: the caller
    // passes in the inherited value, and only what the element names overrides it.
    if (!text) return;
    long long value = decimalOf(text);
    if (value < range.low || value > range.high) {
        // Debounce="70000" becomes 60000 and "-5" becomes 0. Text without digits reads as 0, so
        // ChatterWindow="abc" is reported and set to its lower bound, 1.
        int32_t bound = value < range.low ? range.low : range.high;
        report(FilterMessageLevel::warn, "[FILTER] " + std::string(range.attribute) + "=\"" + text + "\" on " + where +
                                             " is outside " + std::to_string(range.low) + ".." +
                                             std::to_string(range.high) + ", using " + std::to_string(bound));
        value = bound;
    }
    setting = static_cast<int32_t>(value);
}

void applySettings(const XMLElement& element, const std::string& where, TagFilterSettings& settings,
                   const FilterMessage& report) {
    applyAttribute(element, kDebounce, where, settings.debounceMs, report);
    applyAttribute(element, kChatterCount, where, settings.chatterCount, report);
    applyAttribute(element, kChatterWindow, where, settings.chatterWindowMs, report);
}

// Presence alone counts, whatever the value: Debounce="0" is still an attribute of the element's
// own.
bool carriesPerTagAttribute(const XMLElement& element) {
    for (const Range* range : kPerTagRanges)
        if (element.Attribute(range->attribute)) return true;
    return false;
}

// Turns an absent attribute into an empty string, as std::string must not be built from a null
// pointer.
std::string textOf(const XMLElement& element, const char* attribute) {
    const char* text = element.Attribute(attribute);
    return text ? text : "";
}

// A polled input: not exactly "DO", and no ".s" in the part of the type the loader keeps.
bool isPolledInputType(const XMLElement& tag) {
    // The cut comes before both tests: "DI.s" is no polled input, while "DI1.s" is cut to "DI1."
    // and counts as one. A tag without a type counts as polled too.
    std::string type = textOf(tag, "Type").substr(0, kTypeKept);
    return type != "DO" && type.find(".s") == std::string::npos;
}

}  // namespace

// Works from the widest layer inwards: Drv over the built-in defaults, each interface over Drv,
// each Tag over its interface. With Debounce="20" on Drv, "50" on the interface and
// ChatterCount="5" on the tag, the tag ends with debounce 50, count 5 and window 1000.
FilterConfiguration resolveFilterSettings(const XMLElement& options, int maxTags, const FilterMessage& report) {
    FilterConfiguration configuration;
    TagFilterSettings driverWide;
    if (const XMLElement* drv = options.FirstChildElement("Drv")) {
        configuration.anyAttribute = carriesPerTagAttribute(*drv) || drv->Attribute(kChatterQuality.attribute);
        applySettings(*drv, "Drv", driverWide, report);
        // applyAttribute writes an int32_t, so the byte takes a detour through one. The range 0 to
        // 255 makes the cast back exact, and without the attribute the default of 32 returns
        // unchanged.
        int32_t quality = configuration.chatterQuality;
        applyAttribute(*drv, kChatterQuality, "Drv", quality, report);
        configuration.chatterQuality = static_cast<uint8_t>(quality);
    }

    std::unordered_map<std::string, TagFilterSettings> byInterfaceName;
    if (const XMLElement* settings = options.FirstChildElement("settings")) {
        for (const XMLElement* card = settings->FirstChildElement("interface"); card;
             card = card->NextSiblingElement("interface")) {
            const char* name = card->Attribute("Name");
            if (!name) continue;
            configuration.anyAttribute = configuration.anyAttribute || carriesPerTagAttribute(*card);
            TagFilterSettings resolved = driverWide;
            applySettings(*card, "interface " + std::string(name), resolved, report);
            byInterfaceName[name] = resolved;
        }
    }

    const XMLElement* tags = options.FirstChildElement("Tags");
    // Walks the Tag elements in the same order as the loader's loadTags and adds one entry for
    // each, even for outputs, so that a position in the list equals the tag index.
    for (const XMLElement* tag = tags ? tags->FirstChildElement("Tag") : nullptr;
         tag && static_cast<int>(configuration.tags.size()) < maxTags; tag = tag->NextSiblingElement("Tag")) {
        TagFilterSettings resolved = driverWide;
        if (const char* card = tag->Attribute("interface")) {
            auto found = byInterfaceName.find(card);
            // A tag whose interface is absent or unknown keeps the settings of Drv.
            if (found != byInterfaceName.end()) resolved = found->second;
        }
        const bool ownAttributes = carriesPerTagAttribute(*tag);
        configuration.anyAttribute = configuration.anyAttribute || ownAttributes;
        std::string name = textOf(*tag, "Name");
        // Runs before the type is checked, so an out-of-range value is reported on an output as
        // well.
        applySettings(*tag, "Tag " + name, resolved, report);
        if (!isPolledInputType(*tag)) {
            if (ownAttributes)
                report(FilterMessageLevel::debug,
                       "[FILTER] Tag " + name + ": Debounce and Chatter settings ignored, the tag is no polled input");
            // Zero debounce and zero count make active() false; the window is kept but has no
            // effect on that.
            resolved = TagFilterSettings{0, 0, resolved.chatterWindowMs};
        }
        configuration.tags.push_back(resolved);
    }
    return configuration;
}
