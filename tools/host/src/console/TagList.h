// The tags of a driver configuration as the driver's own loader reads them
// (ConfigModel.h): just enough to show each tag's name, type, pin and card
// beside the values the plug-in delivers, so that index N here is tag N there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Json.h"

struct AttributeDeclaration;

namespace host {

// Whether `quality` carries every one of `bits` (none: false). A chatter-blocked
// tag has all of its chatter bits set; some of them alone may be another
// meaning's, such as a configuration's default quality sharing a bit.
inline bool hasEveryBit(uint8_t quality, uint8_t bits) { return bits != 0 && (quality & bits) == bits; }

// A declared attribute's setting for one tag, resolved as the loader resolves it.
struct TagSetting {
    const AttributeDeclaration* declaration = nullptr;
    int64_t value = 0;
    std::string referenced;  // a tag reference: the Name of the tag it names; empty for none
};

struct TagEntry {
    int index = 0;
    std::string name;  // as the driver stores it: at most 49 characters
    std::string type;  // at most 4 characters: "DI", "DO", "DI.s", ...
    int pin = 0;
    std::string interfaceName;  // empty when the tag names no interface
    bool interfaceFound = false;
    int i2cBus = -1;
    int id = -1;
    // The effective debounce and chatter settings, as the driver resolves them.
    int debounceMs = 0;
    int chatterCount = 0;
    int chatterWindowMs = 1000;
    uint8_t chatterBits = 0;  // the quality bits that mark the tag blocked; 0 when it cannot be
    bool inverted = false;    // Invert="1": the value (input) or the driven level (output) is flipped
    // An output's safety settings: "0", "1", "hold" or "-"; the names of its
    // interlocked partners, comma-separated, or empty.
    std::string safeState = "-";
    std::string interlocks;
    // "200 ms", "3 x 200 ms, 100 ms off" or "-".
    std::string pulse = "-";
    int pin2 = -1;           // a double point's off line (Pin2, as the driver uses it); -1: not a double point
    int intermediateMs = 0;  // a double point's Intermediate
    // A pulse counter's Count ("rising", "falling", "both"; empty: no counter),
    // its CountRecord (0: by CountPeriod alone), CountPeriod and Retain.
    std::string countEdges;
    int countRecord = 0;
    int countPeriodMs = 0;
    bool retained = false;
    // An output's command feedback: "read-back", "In2 in 2000 ms" (the input
    // that must follow each write, which implies the read-back) or "-".
    std::string feedback = "-";
    // Every declared attribute that a Tag may carry, in declaration order.
    std::vector<TagSetting> settings;

    // "10 ms" or "-"; ">3 in 1000 ms" or "-".
    std::string debounceText() const;
    std::string chatterText() const;
    // "-", "inverted", "double point (off on 4)", "inverted double point (off on 4, intermediate 150 ms)",
    // "counter (rising)", "inverted counter (both, every 10, per 1000 ms, retained)".
    std::string kindText() const;
    bool blockedIn(uint8_t quality) const { return hasEveryBit(quality, chatterBits); }

    bool isOutput() const { return type == "DO"; }
    // The setting of the declared attribute `name`, or null when a Tag cannot carry it.
    const TagSetting* setting(std::string_view name) const;
    // "DI1 (bus 1, ID 0)", "DO (on-board)", "DI9 (not configured)" or "-".
    std::string interfaceText() const;
};

// An optional attribute of <Drv> that the configuration sets, with the value the driver uses.
struct DriverSetting {
    std::string attribute;
    std::string text;  // "10 ms", "on", "50"
    int64_t value = 0;
};

struct TagList {
    std::string path;
    std::vector<TagEntry> tags;
    bool filtersConfigured = false;   // any debounce or chatter attribute: the table shows them
    bool kindsConfigured = false;     // any tag carries Invert, Pin2 or Count: the table shows each tag's kind
    bool safetyConfigured = false;    // any SafeState or Interlock: the table shows them
    bool feedbackConfigured = false;  // any ReadBack or Feedback: the table shows each output's
    std::vector<DriverSetting> driverSettings;             // in document order
    std::set<std::string, std::less<>> attributesPresent;  // every declared attribute the file carries anywhere
    uint8_t notReadQuality = 0x40;   // the quality of a tag not read yet (the driver's default quality)
    uint8_t chatterQuality = 0x20;   // the quality bits of a chatter-blocked tag
    uint8_t clockQuality = 0;        // Drv's ClockQuality: a time tag of an unsynchronised clock
    uint8_t feedbackQuality = 0x04;  // Drv's FeedbackQuality: an output not as commanded
    uint8_t countLostQuality = 0;    // Drv's CountLostQuality where a tag counts: edges lost; 0: none
};

// "Debounce 10 ms, InputEvents on": the driver settings as one text.
std::string driverSettingsText(const TagList& list);

// One optional column of the tag listing: the text table and the JSON objects
// are both made from this list, so that they show the same facts.
struct TagColumn {
    std::string header;
    std::function<std::string(const TagEntry&)> text;
    std::function<void(JsonObject&, const TagEntry&)> json;
    std::function<bool(const TagList&)> shown;
    std::string attributes;  // the attributes whose effect it shows, separated by spaces
};
// The columns written for attributes whose effect needs a display of its own
// (several attributes in one cell, a value the driver adjusts), then one
// column for each other declared attribute that a Tag may carry: headed and
// keyed by its name in snake case, its resolved setting formatted by its kind,
// shown when the file carries it anywhere.
const std::vector<TagColumn>& optionalTagColumns();

// The column of a declared attribute that no written column shows.
TagColumn declaredAttributeColumn(const AttributeDeclaration& declaration);
// "count_period" for "CountPeriod": such a column's header and JSON key.
std::string snakeCaseName(std::string_view name);

// Reads the tags of the configuration at `path` with the driver's loader. On
// failure `error` says why (the file cannot be read, is not XML, or lacks
// <Options>, <settings> or <Tags>).
std::optional<TagList> loadTagList(const std::string& path, std::string& error);

}  // namespace host
