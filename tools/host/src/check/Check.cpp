#include "Check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "ChipProbe.h"
#include "ConfigModel.h"
#include "gpio/GpioParse.h"
#include "tagdb/LineModeSettings.h"
#include "tagdb/PointSettings.h"
#include "tagdb/TagDatabase.h"

namespace host::check {
namespace {

constexpr int kMaxLinesPerRequest = 64;  // GPIOHANDLES_MAX

// What the loader passes over without a word, from its report.
struct FileShape {
    std::string parseError;
    std::map<std::string, std::string> keyByName;  // the later of two equal names wins, as in the loader
    std::vector<std::string> duplicateNames;
    int unnamedInterfaces = 0;
    int tagElements = 0;
    std::vector<const char*> tagInterface;  // per tag index: the interface text, null when absent
};

FileShape shapeOf(const ConfigReport& loaded) {
    FileShape shape;
    shape.parseError = loaded.parseError;
    shape.unnamedInterfaces = loaded.unnamedInterfaces;
    for (const ConfigReport::NamedInterface& card : loaded.interfaces) {
        if (shape.keyByName.count(card.name)) shape.duplicateNames.push_back(card.name);
        shape.keyByName[card.name] = card.key;
    }
    shape.tagElements = loaded.tagElements;
    for (const std::optional<std::string>& text : loaded.tagInterface)
        shape.tagInterface.push_back(text ? text->c_str() : nullptr);
    return shape;
}

// The card key of tag `index` as the loader resolved it; empty when the tag
// names no interface or one that is not configured.
std::string tagKey(const FileShape& shape, int index) {
    if (static_cast<std::size_t>(index) >= shape.tagInterface.size() || !shape.tagInterface[index]) return {};
    auto found = shape.keyByName.find(shape.tagInterface[index]);
    return found == shape.keyByName.end() ? std::string() : found->second;
}

std::string chipText(const ListedChip& chip) {
    return "gpiochip" + std::to_string(chip.number) + " [" + chip.label + "]";
}

// The chips the driver would take: every usable listing line under its key,
// the later of two with one key winning; chip 0 for on-board cards.
struct ChipMap {
    std::map<std::string, ListedChip> byKey;
    std::map<std::string, ListedChip> belowFirst;  // labelled like a card, numbered 0 to 3
    std::optional<ListedChip> chipZero;
};

ChipMap mapChips(const Listing& listing) {
    ChipMap map;
    for (const ListedChip& chip : listing.chips) {
        if (chip.number == 0) map.chipZero = chip;
        std::string line = "gpiochip" + std::to_string(chip.number) + " [" + chip.label + "]";
        int number, bus, address;
        if (!parseDetectLine(line.c_str(), number, bus, address)) continue;
        std::string key = interfaceKey(bus, cardIdFromAddress(address));
        (number < kFirstExpanderChip ? map.belowFirst : map.byKey)[key] = chip;
    }
    return map;
}

void findChip(CardRow& row, const ChipMap& chips) {
    if (row.bus == -1) {
        if (chips.chipZero)
            row.chip = chips.chipZero;
        else
            row.noChip = "gpiochip0, the on-board chip, is not in gpiodetect's listing";
        return;
    }
    if (auto found = chips.byKey.find(row.key); found != chips.byKey.end()) {
        row.chip = found->second;
        return;
    }
    char label[32];
    std::snprintf(label, sizeof label, "%d-%04d", row.bus, row.id + 20);
    if (auto low = chips.belowFirst.find(row.key); low != chips.belowFirst.end()) {
        row.noChip = chipText(low->second) + " carries the card's label but is numbered below " +
                     std::to_string(kFirstExpanderChip) + ": the driver never takes chips 0 to 3";
        return;
    }
    row.noChip = std::string("no chip labelled ") + label + " in gpiodetect's listing";
}

void setState(TagRow& row, std::string state, bool problem) {
    row.state = std::move(state);
    row.problem = problem;
}

// The driver requests all of a card's lines at once: one bad line, and none
// of them is read.
void failCard(CardRow& row, const std::vector<TagRow*>& inputs, const std::string& cardWhy) {
    if (cardWhy.empty()) return;
    row.neverRead = cardWhy;
    row.findings.push_back(
        {true, "the driver requests all of the card's lines at once: " + cardWhy + ", so none of its inputs is read"});
    for (TagRow* tag : inputs)
        if (!tag->problem) setState(*tag, "never read: the card's request fails", true);
}

// The event mode takes a card whose lines give edge events; any other is polled.
void describeLineMode(CardRow& row, const ChipProbe& probe, const std::vector<int>& pins) {
    if (!g_lineModes.inputEvents.load()) {
        row.lineMode = "polled every 5 ms: InputEvents is off";
        return;
    }
    if (int refused = probe.requestEventInputs(pins)) {
        row.lineMode = "polled every 5 ms: the chip gives no edge events (errno " + std::to_string(refused) + ": " +
                       std::strerror(refused) + ")";
        return;
    }
    row.lineMode = "edge events: the card's interrupt wakes the scan thread (InputEvents=1)";
}

// The driver drops a double point's Pin2 beyond the chip at its start, and
// reads the tag as a plain input on Pin.
void noteSecondLineBeyondChip(CardRow& row, const TagRow& tag) {
    const int pin2 = g_tagPin2[tag.index];
    if (pin2 < row.chip->lines) return;
    row.findings.push_back({true, "tag " + std::to_string(tag.index) + " " + tag.name + ": Pin2=\"" +
                                      std::to_string(pin2) + "\" is beyond the chip's " +
                                      std::to_string(row.chip->lines) + " lines; the tag is a plain input on Pin " +
                                      std::to_string(tag.pin)});
}

// What keeps the driver from requesting `line` as an input, or "" when nothing does.
std::string lineRequestProblem(const ChipProbe& probe, int line) {
    LineInfo info = probe.lineInfo(line);
    if (info.error == 0 && info.used) return requestFailureText(EBUSY, info);
    // Requesting it would switch the line to input: left alone.
    if (info.error == 0 && info.output) return "is an output line now; the driver's request would make it an input";
    if (int refused = probe.requestInputs({line}))
        return requestFailureText(refused, refused == EBUSY ? probe.lineInfo(line) : info);
    return "";
}

// An input card's lines as the driver's start requests them: all in one
// request, so that one refused line leaves the whole card unread.
void probeInputs(CardRow& row, const std::vector<TagRow*>& inputs, const CheckOptions& options) {
    auto failAll = [&](const std::string& why) {
        for (TagRow* tag : inputs) setState(*tag, "never read: " + why, true);
        row.neverRead = why;
    };
    if (!row.chip) return failAll(row.noChip);
    if (static_cast<int>(inputs.size()) > kMaxLinesPerRequest)
        return failAll(std::to_string(inputs.size()) + " lines in one request, at most " +
                       std::to_string(kMaxLinesPerRequest));

    std::string cardWhy;
    std::map<int, const TagRow*> firstOnPin;
    for (TagRow* tag : inputs) {
        if (tag->pin < 0 || tag->pin >= row.chip->lines) {
            setState(*tag, "beyond the chip's " + std::to_string(row.chip->lines) + " lines", true);
            if (cardWhy.empty())
                cardWhy = "pin " + std::to_string(tag->pin) + " is beyond the chip's " +
                          std::to_string(row.chip->lines) + " lines";
        } else if (auto [first, fresh] = firstOnPin.emplace(tag->pin, tag); !fresh) {
            setState(*tag, "pin given to tag " + std::to_string(first->second->index) + " as well", true);
            if (cardWhy.empty()) cardWhy = "pin " + std::to_string(tag->pin) + " is given twice in one request";
        } else {
            setState(*tag, "input", false);
            noteSecondLineBeyondChip(row, *tag);
        }
    }
    if (!options.requestLines) return failCard(row, inputs, cardWhy);

    ChipProbe probe(row.chip->number);
    if (int error = probe.openError()) {
        std::string why = "cannot open " + probe.path() + ": " +
                          (error == EACCES || error == EPERM ? std::string("permission denied")
                                                             : requestFailureText(error, LineInfo{}));
        return failAll(why);
    }
    std::vector<int> pins;
    for (TagRow* tag : inputs) {
        if (tag->problem) continue;
        pins.push_back(tag->pin);
        std::string why = lineRequestProblem(probe, tag->pin);
        // A double point's second line is in the card's request as well.
        const int pin2 = g_tagPin2[tag->index];
        if (why.empty() && pin2 >= 0 && pin2 < row.chip->lines) {
            pins.push_back(pin2);
            why = lineRequestProblem(probe, pin2);
            if (!why.empty()) why = "Pin2 line " + std::to_string(pin2) + ": " + why;
        }
        if (why.empty()) {
            setState(*tag, "input, can be requested", false);
            continue;
        }
        setState(*tag, why, true);
        if (cardWhy.empty()) cardWhy = "line " + std::to_string(tag->pin) + ": " + tag->state;
    }
    if (cardWhy.empty()) {
        if (int refused = probe.requestInputs(pins)) cardWhy = requestFailureText(refused, LineInfo{});
    }
    if (cardWhy.empty() && options.lineModes) describeLineMode(row, probe, pins);
    failCard(row, inputs, cardWhy);
}

// Two output tags on one line would drive the same terminal: whichever wrote
// last wins, so the second is a configuration problem, as for inputs.
void describeOutput(const CardRow& row, TagRow& tag, std::map<int, int>& firstOutputOnPin) {
    if (auto [first, fresh] = firstOutputOnPin.emplace(tag.pin, tag.index); !fresh)
        return setState(tag, "pin given to output tag " + std::to_string(first->second) + " as well", true);
    if (!row.chip) return setState(tag, "no chip: writes fail (" + row.noChip + ")", true);
    if (tag.pin < 0 || tag.pin >= row.chip->lines)
        return setState(tag, "beyond the chip's " + std::to_string(row.chip->lines) + " lines: gpioset fails", true);
    setState(tag, "output (not driven by the check)", false);
}

CardRow checkCard(const std::string& key, const InterfaceInfo& card, const FileShape& shape, const ChipMap& chips,
                  const CheckOptions& options, int tagCount) {
    CardRow row;
    row.key = key;
    row.bus = card.i2cBus;
    row.id = card.id;
    for (const auto& [name, nameKey] : shape.keyByName)
        if (nameKey == key) row.names.push_back(name);
    row.role = key == kDoInterfaceKey   ? CardRole::OnBoardOutputs
               : cardHasOutputTag(card) ? CardRole::Outputs
                                        : CardRole::Inputs;
    findChip(row, chips);

    std::set<int> listed(card.tagIndex, card.tagIndex + card.tagCount);
    std::vector<TagRow*> inputs;
    std::map<int, int> firstOutputOnPin;
    bool anyInput = false, anyTag = false;
    row.tags.reserve(static_cast<std::size_t>(tagCount));
    for (int index = 0; index < tagCount; ++index) {
        if (tagKey(shape, index) != key) continue;
        const TagInfo& info = Tag[index];
        TagRow& tag = row.tags.emplace_back(TagRow{index, info.name, info.type, info.pin, {}, false});
        anyTag = true;
        if (isOutputType(info.type)) {
            describeOutput(row, tag, firstOutputOnPin);
        } else if (isShadowType(info.type)) {
            setState(tag, "never read: a \".s\" type takes no line", false);
        } else if (!listed.count(index)) {
            setState(tag, "never read: the card lists " + std::to_string(kMaxTagsPerInterface) + " tags already", true);
        } else if (row.role != CardRole::Inputs) {
            anyInput = true;
            setState(tag,
                     row.role == CardRole::Outputs
                         ? "never read: the card carries outputs, so the driver requests none of its lines"
                         : "never read: the on-board output interface is never read",
                     true);
        } else {
            anyInput = true;
            inputs.push_back(&tag);
        }
    }
    if (row.role == CardRole::Inputs && !inputs.empty()) {
        probeInputs(row, inputs, options);
    } else if (row.role == CardRole::Inputs && anyTag) {
        row.neverRead = "no tag takes a line on it (only \".s\" tags or none within the card's " +
                        std::to_string(kMaxTagsPerInterface) + ")";
        row.findings.push_back({true, row.neverRead});
    } else if (!anyTag) {
        row.findings.push_back({false, "no tag names this interface"});
    } else if (anyInput) {
        row.neverRead = row.role == CardRole::Outputs ? "it carries outputs, so no line is requested for its inputs"
                                                      : "the on-board output interface is never read";
    }
    return row;
}

void addFileFindings(Report& report, const FileShape& shape, const std::vector<std::string>& loaderMessages) {
    for (const std::string& message : loaderMessages) {
        std::string text = message;
        if (message == "Failed to load XML file" && !shape.parseError.empty()) text += ": " + shape.parseError;
        report.findings.push_back({true, "the loader says: " + text});
    }
    if (shape.unnamedInterfaces > 0)
        report.findings.push_back(
            {true, std::to_string(shape.unnamedInterfaces) + " interface element(s) without a Name: skipped"});
    for (const std::string& name : shape.duplicateNames)
        report.findings.push_back({true, "interface name " + name +
                                             " is given twice: its tags go to the later card (key " +
                                             shape.keyByName.at(name) + ")"});
    if (shape.tagElements > kMaxTags)
        report.findings.push_back({true, std::to_string(shape.tagElements - kMaxTags) + " Tag element(s) beyond the " +
                                             std::to_string(kMaxTags) + "th are ignored"});
}

void addTagFindings(Report& report, const FileShape& shape) {
    constexpr int kShadowsNamed = 10;
    std::map<std::string, int> firstWithName;
    std::string shadows;
    int shadowCount = 0;
    for (int index = 0; index < report.tagCount; ++index) {
        const TagInfo& tag = Tag[index];
        auto [first, fresh] = firstWithName.emplace(tag.name, index);
        if (!fresh)
            report.findings.push_back({true, "tag name \"" + std::string(tag.name) + "\" is used by tags " +
                                                 std::to_string(first->second) + " and " + std::to_string(index)});
        if (isShadowType(tag.type) && ++shadowCount <= kShadowsNamed)
            shadows += (shadows.empty() ? "" : ", ") + std::to_string(index) + " " + tag.name;
        bool namesInterface = static_cast<std::size_t>(index) < shape.tagInterface.size() && shape.tagInterface[index];
        if (!namesInterface && !isOutputType(tag.type) && !isShadowType(tag.type))
            report.findings.push_back({true, "tag " + std::to_string(index) + " " + tag.name + " (" + tag.type +
                                                 ") names no interface: never read"});
    }
    if (shadowCount > kShadowsNamed) shadows += " and " + std::to_string(shadowCount - kShadowsNamed) + " more";
    if (!shadows.empty())
        report.findings.push_back(
            {false, "\".s\" tags belong to their card but take no line and are never read: " + shadows});
}

void addUnknownAttributes(Report& report, const ConfigReport& loaded) {
    for (const ConfigReport::UnknownAttribute& unknown : loaded.unknown) {
        std::string text;
        if (unknown.nearest == unknown.name) {
            text = "attribute " + unknown.name + " on " + unknown.where +
                   " is not read there: the driver ignores it (" + unknown.name + " is read on " +
                   elementsReading(unknown.name) + ")";
        } else {
            text = "attribute " + unknown.name + " on " + unknown.where + " is unknown: the driver ignores it";
            if (!unknown.nearest.empty()) text += " (did you mean " + unknown.nearest + "?)";
        }
        report.findings.push_back({false, text, true});
    }
}

void addUnconfiguredChips(Report& report, const ChipMap& chips) {
    for (const auto& [key, chip] : chips.byKey)
        if (!g_Interface.count(key))
            report.findings.push_back(
                {false, chipText(chip) + " (key " + key + ") is on the device but not in the configuration"});
}

}  // namespace

int CardRow::problemCount() const {
    int count = 0;
    for (const TagRow& tag : tags) count += tag.problem;
    for (const Finding& finding : findings) count += finding.problem;
    return count;
}

int Report::problemCount() const {
    int count = 0;
    for (const CardRow& card : cards) count += card.problemCount();
    for (const Finding& finding : findings) count += finding.problem;
    return count;
}

int Report::exitCode() const {
    if (!cannotCheck.empty()) return 2;
    return problemCount() == 0 ? 0 : 1;
}

Report runCheck(const std::string& configPath, const CheckOptions& options) {
    Report report;
    report.config = configPath;
    if (std::FILE* file = std::fopen(configPath.c_str(), "rbe")) {
        std::fclose(file);
    } else {
        report.cannotCheck = "cannot read configuration '" + configPath + "': " + std::strerror(errno);
        return report;
    }
    LoadedConfiguration loaded(configPath);
    const std::vector<std::string>& loaderMessages = loaded.warnings();
    report.tagCount = tagCountNow();
    report.interfaceCount = static_cast<int>(g_Interface.size());
    FileShape shape = shapeOf(loaded.report());
    report.tagList = tagListOf(loaded, configPath);
    CheckOptions effective = options;
    effective.lineModes = loaded.report().uses({"InputEvents"});

    report.listing = runGpiodetect();
    if (!report.listing.failure.empty()) {
        report.cannotCheck = "gpiodetect failed: " + report.listing.failure;
        return report;
    }
    ChipMap chips = mapChips(report.listing);
    std::map<std::string, const InterfaceInfo*> ordered;  // the driver walks its chips in key order too
    for (const auto& [key, card] : g_Interface) ordered[key] = &card;
    for (const auto& [key, card] : ordered)
        report.cards.push_back(checkCard(key, *card, shape, chips, effective, report.tagCount));
    addFileFindings(report, shape, loaderMessages);
    addTagFindings(report, shape);
    addUnknownAttributes(report, loaded.report());
    addUnconfiguredChips(report, chips);
    return report;
}

std::string neverReadWarning(const Report& report) {
    const std::string more = "'dido-host --check " + report.config + "' says more";
    if (!report.listing.failure.empty())
        return "gpiodetect failed (" + report.listing.failure + "): the driver finds no card and reads no input; " +
               more;
    std::string text;
    for (const CardRow& card : report.cards) {
        if (card.neverRead.empty()) continue;
        std::string name = card.names.empty() ? card.key : card.names.front();
        text += (text.empty() ? "" : "; ") + name + " (key " + card.key + "): " + card.neverRead;
    }
    if (text.empty()) return text;
    return "inputs that will never be read: " + text + "; " + more;
}

}  // namespace host::check
