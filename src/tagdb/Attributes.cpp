// The table of optional attributes and their strict reading.
#include "Attributes.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "FilterSettings.h"

namespace {

constexpr unsigned kEveryLevel = kOnDrv | kOnInterface | kOnTag;
constexpr const char* kSafeStateWords[] = {"0", "1", "hold"};
constexpr const char* kCountWords[] = {"rising", "falling", "both"};

// clang-format off
constexpr AttributeDeclaration kDeclaredAttributes[] = {
    {"Debounce", kEveryLevel, AttributeKind::integer, 0, kMaxDebounceMs, 0, true, "ms",
     "a new input level must hold this long before it is accepted; 0: at once", "[FILTER] "},
    {"ChatterCount", kEveryLevel, AttributeKind::integer, 0, kMaxChatterCount, 0, true, "changes",
     "more accepted changes than this within ChatterWindow block the tag; 0: off", "[FILTER] "},
    {"ChatterWindow", kEveryLevel, AttributeKind::integer, kMinChatterWindowMs, kMaxChatterWindowMs, 1000, true, "ms",
     "the chatter window, also the quiet time that releases a blocked tag", "[FILTER] "},
    {"ChatterQuality", kOnDrv, AttributeKind::integer, 0, 255, 32, false, "",
     "quality bits a chatter-blocked tag carries", "[FILTER] "},
    {"InputEvents", kOnDrv, AttributeKind::flag, 0, 1, 0, false, "",
     "input cards wait for the lines' edge events instead of polling every 5 ms", ""},
    {"ScanPriority", kOnDrv, AttributeKind::integer, 1, 99, 0, false, "",
     "the scan thread runs SCHED_FIFO at this priority; absent: the inherited policy", "",
     OutOfRange::defaultValue},
    {"HeldOutputs", kOnDrv, AttributeKind::flag, 0, 1, 0, false, "",
     "output lines are held by the driver and set by ioctl instead of gpioset", ""},
    {"ParallelBuses", kOnDrv, AttributeKind::flag, 0, 1, 0, false, "",
     "the poll pass reads the cards of each I2C bus on a thread of its own, side by side", ""},
    {"Invert", kOnTag, AttributeKind::flag, 0, 1, 0, true, "",
     "the input's value after the card's inversion, or the output's driven level, is flipped", ""},
    {"ClockQuality", kOnDrv, AttributeKind::integer, 0, 255, 0, false, "",
     "quality bits of every record and time tag taken while the system clock is not synchronised; 0: off", ""},
    {"SafeState", kEveryLevel, AttributeKind::enumeration, 0, 2, -1, true, "",
     "the value an output is driven to at stop and when the heartbeat fires; hold: kept as it is", "[SAFE_STATE] ",
     OutOfRange::nearestBound, kSafeStateWords},
    {"Heartbeat", kOnDrv, AttributeKind::integer, 10, 3600000, 0, false, "ms",
     "no runtime call for this long drives the outputs to their SafeState; absent: never", "[SAFE_STATE] "},
    {"SafeQuality", kOnDrv, AttributeKind::integer, 0, 255, 16, false, "",
     "quality bits an output carries while the heartbeat holds it in its safe state", "[SAFE_STATE] "},
    {"PulseMs", kEveryLevel, AttributeKind::integer, 0, 600000, 0, true, "ms",
     "a write other than 0 drives the output on for this long, then off; 0: no pulse", "[PULSE] "},
    {"PulseCount", kEveryLevel, AttributeKind::integer, 1, 1000, 1, true, "",
     "how many pulses a write gives", "[PULSE] "},
    {"PulseOffMs", kEveryLevel, AttributeKind::integer, 0, 600000, 0, true, "ms",
     "the pause between repeated pulses; 0: as long as PulseMs", "[PULSE] "},
    {"Interlock", kOnTag, AttributeKind::tagReference, 0, 0, -1, false, "",
     "an output that must never be on together with this one: a write that would make both on is refused",
     "[INTERLOCK] "},
    {"Pin2", kOnTag, AttributeKind::integer, 0, 1023, -1, true, "",
     "the input is a double point: Pin its on contact, this line of the same card its off contact", "",
     OutOfRange::defaultValue},
    {"Intermediate", kOnTag, AttributeKind::integer, 0, kMaxDebounceMs, 0, true, "ms",
     "a double point's intermediate or faulty state shorter than this is not reported", ""},
    {"DoublePointQuality", kOnDrv, AttributeKind::integer, 0, 255, 2, false, "",
     "quality bits a double point carries while faulty (both contacts closed)", ""},
    {"ReadBack", kEveryLevel, AttributeKind::flag, 0, 1, 0, true, "",
     "each write of the output is a record: its value, its millisecond, and quality 0 or FeedbackQuality by the "
     "read-back", "[FEEDBACK] "},
    {"Feedback", kOnTag, AttributeKind::tagReference, 0, 0, -1, false, "",
     "an input that must reach the output's commanded value within FeedbackMs after each write", "[FEEDBACK] "},
    {"FeedbackMs", kEveryLevel, AttributeKind::integer, 1, 3600000, 1000, true, "ms",
     "how long the Feedback input may take to follow a write", "[FEEDBACK] "},
    {"FeedbackQuality", kOnDrv, AttributeKind::integer, 0, 255, 4, false, "",
     "quality bits of an output whose read-back or Feedback input disagrees with its command", "[FEEDBACK] "},
    {"Count", kOnTag, AttributeKind::enumeration, 0, 2, -1, true, "",
     "the input is a pulse counter: its value is the number of accepted edges of this kind since start", "[COUNT] ",
     OutOfRange::nearestBound, kCountWords},
    {"CountRecord", kOnTag, AttributeKind::integer, 1, 1000000, 1, true, "",
     "a counter makes one record per this many counted edges", "[COUNT] "},
    {"CountPeriod", kOnTag, AttributeKind::integer, 0, 3600000, 0, true, "ms",
     "a counter makes one record per this period when its count changed; 0: off", "[COUNT] "},
    {"CountLostQuality", kOnDrv, AttributeKind::integer, 0, 255, 1, false, "",
     "quality bits a counter carries once edges it should have counted were lost", "[COUNT] "},
    {"StateDir", kOnDrv, AttributeKind::path, 0, 0, 0, false, "",
     "the directory where counters with Retain=\"1\" keep their counts across restarts; absent: not kept",
     "[COUNT] "},
};
// clang-format on

constexpr const char* kBaseDrv[] = {"LogLevel", "type", "DefaultQuality"};
constexpr const char* kBaseInterface[] = {"Name", "I2CBus", "ID"};
constexpr const char* kBaseTag[] = {"Name", "Type", "Pin", "Quality", "Retain", "Init", "Log", "interface"};

// A plain decimal integer: an optional minus and digits, nothing else. Read
// wide, so that a huge number is out of range rather than wrapped.
std::optional<int64_t> plainDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t digits = text.front() == '-' ? 1 : 0;
    if (digits == text.size()) return std::nullopt;
    for (std::size_t i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) return text.front() == '-' ? INT64_MIN : INT64_MAX;
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            bool same = a[i - 1] == b[j - 1];
            std::size_t substitution = diagonal + (same ? 0 : 1);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

template <typename Visit>
void forEachKnownName(AttributeElement element, Visit visit) {
    for (const char* name : baseAttributes(element)) visit(name);
    for (const AttributeDeclaration& declared : kDeclaredAttributes)
        if (declared.elements & element) visit(declared.name);
}

std::string listedWords(std::span<const char* const> words) {
    std::string text;
    for (const char* word : words) text += (text.empty() ? "" : ", ") + std::string(word);
    return text;
}

}  // namespace

std::span<const AttributeDeclaration> declaredAttributes() { return kDeclaredAttributes; }

const AttributeDeclaration* findDeclaredAttribute(std::string_view name) {
    for (const AttributeDeclaration& declared : kDeclaredAttributes)
        if (name == declared.name) return &declared;
    return nullptr;
}

std::span<const char* const> baseAttributes(AttributeElement element) {
    switch (element) {
        case kOnDrv: return kBaseDrv;
        case kOnInterface: return kBaseInterface;
        case kOnTag: return kBaseTag;
    }
    return {};
}

std::string nearestAttributeName(std::string_view unknown, AttributeElement element) {
    // Compared without case first: a name that differs only in case is the likeliest slip.
    const std::string wanted = lowered(unknown);
    std::string best;
    std::size_t bestDistance = SIZE_MAX;
    auto consider = [&](const char* name) {
        std::size_t distance = editDistance(wanted, lowered(name));
        if (distance < bestDistance) {
            bestDistance = distance;
            best = name;
        }
    };
    forEachKnownName(element, consider);
    // A name of another element, misplaced, is still worth naming.
    if (bestDistance > 0)
        for (AttributeElement other : {kOnDrv, kOnInterface, kOnTag})
            if (other != element) forEachKnownName(other, consider);
    const std::size_t allowed = std::max<std::size_t>(2, wanted.size() / 3);
    return bestDistance <= allowed ? best : std::string();
}

std::string elementsReading(std::string_view name) {
    std::string text;
    for (auto [element, elementName] : {std::pair{kOnDrv, "Drv"}, {kOnInterface, "interface"}, {kOnTag, "Tag"}}) {
        bool known = false;
        forEachKnownName(element, [&](const char* knownName) { known = known || name == knownName; });
        if (known) text += (text.empty() ? "" : ", ") + std::string(elementName);
    }
    return text;
}

AttributeValue parseAttributeValue(const AttributeDeclaration& declaration, std::string_view text, int64_t fallback,
                                   const TagResolver& resolveTag) {
    if (declaration.kind == AttributeKind::flag) {
        if (text == "1") return {1, ValueProblem::none};
        if (text == "0") return {0, ValueProblem::none};
        return {0, ValueProblem::unreadable};
    }
    if (declaration.kind == AttributeKind::enumeration) {
        for (std::size_t i = 0; i < declaration.words.size(); ++i)
            if (text == declaration.words[i]) return {static_cast<int64_t>(i), ValueProblem::none};
        return {fallback, ValueProblem::unreadable};
    }
    if (declaration.kind == AttributeKind::path) {
        // Read as a path by its user: only an absolute one is taken.
        return text.empty() || text.front() != '/' ? AttributeValue{fallback, ValueProblem::unreadable}
                                                   : AttributeValue{1, ValueProblem::none};
    }
    if (declaration.kind == AttributeKind::tagReference) {
        std::optional<int64_t> index = resolveTag ? resolveTag(text) : std::nullopt;
        return index ? AttributeValue{*index, ValueProblem::none} : AttributeValue{fallback, ValueProblem::unreadable};
    }
    std::optional<int64_t> value = plainDecimal(text);
    if (!value) return {fallback, ValueProblem::unreadable};
    if (*value >= declaration.low && *value <= declaration.high) return {*value, ValueProblem::none};
    if (declaration.outOfRange == OutOfRange::defaultValue) return {declaration.defaultValue, ValueProblem::outOfRange};
    return {*value < declaration.low ? declaration.low : declaration.high, ValueProblem::outOfRange};
}

std::string attributeValueWarning(const AttributeDeclaration& declaration, const std::string& where,
                                  std::string_view text, const AttributeValue& used) {
    std::string head =
        std::string(declaration.logPrefix) + declaration.name + "=\"" + std::string(text) + "\" on " + where + " is ";
    std::string value = std::to_string(used.value);
    switch (declaration.kind) {
        case AttributeKind::flag: return head + "neither 1 nor 0, using 0: the mode is off";
        case AttributeKind::enumeration:
            return head + "none of " + listedWords(declaration.words) + ", using " +
                   (used.value >= 0 && static_cast<std::size_t>(used.value) < declaration.words.size()
                        ? declaration.words[static_cast<std::size_t>(used.value)]
                        : value.c_str());
        case AttributeKind::tagReference: return head + "the Name of no tag, using " + value;
        case AttributeKind::path: return head + "not an absolute path, using none";
        case AttributeKind::integer: break;
    }
    if (used.problem == ValueProblem::outOfRange)
        return head + "outside " + std::to_string(declaration.low) + ".." + std::to_string(declaration.high) +
               ", using " + value;
    return head + "not a plain decimal integer, using " + value;
}

std::string attributeValueText(const AttributeDeclaration& declaration, int64_t value) {
    switch (declaration.kind) {
        case AttributeKind::flag: return value ? "on" : "off";
        case AttributeKind::enumeration:
            if (value >= 0 && static_cast<std::size_t>(value) < declaration.words.size())
                return declaration.words[static_cast<std::size_t>(value)];
            return std::to_string(value);
        case AttributeKind::tagReference: return value >= 0 ? "tag " + std::to_string(value) : "none";
        case AttributeKind::path: return value > 0 ? "set" : "none";
        case AttributeKind::integer: break;
    }
    std::string text = std::to_string(value);
    return *declaration.unit ? text + " " + declaration.unit : text;
}
