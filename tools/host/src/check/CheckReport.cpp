// The check's report: lines for people, one JSON object for scripts.
#include <cstdio>

#include "Check.h"
#include "Json.h"

namespace host::check {
namespace {

const char* roleText(CardRole role) {
    switch (role) {
        case CardRole::Inputs: return "inputs";
        case CardRole::Outputs: return "outputs";
        default: return "on-board outputs";
    }
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string chipText(const ListedChip& chip) {
    return "gpiochip" + std::to_string(chip.number) + " [" + chip.label + "] (" + std::to_string(chip.lines) +
           " lines)";
}

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string verdictText(const Report& report) {
    if (!report.cannotCheck.empty()) return "could not check: " + report.cannotCheck;
    int problems = report.problemCount();
    if (problems == 0)
        return "usable: " + std::to_string(report.interfaceCount) + " interfaces, " + std::to_string(report.tagCount) +
               " tags";
    return std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
           ": the lines marked problem above will not work as configured";
}

void findingLines(std::vector<std::string>& lines, const std::vector<Finding>& findings, const char* indent) {
    for (const Finding& finding : findings)
        lines.push_back(indent +
                        padded(finding.problem   ? "problem"
                               : finding.warning ? "warning"
                                                 : "note",
                               9) +
                        finding.text);
}

std::string chipJson(const ListedChip& chip) {
    return JsonObject().add("number", chip.number).add("label", chip.label).add("lines", chip.lines).str();
}

std::string findingJson(const Finding& finding) {
    JsonObject object;
    object.add("problem", finding.problem).add("text", finding.text);
    if (finding.warning) object.add("warning", true);
    return object.str();
}

// The console's optional tag columns that this configuration shows.
std::vector<const TagColumn*> shownColumns(const TagList& list) {
    std::vector<const TagColumn*> columns;
    for (const TagColumn& column : optionalTagColumns())
        if (column.shown(list)) columns.push_back(&column);
    return columns;
}

const TagEntry* listedTag(const TagList& list, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < list.tags.size() ? &list.tags[index] : nullptr;
}

// "  [debounce 20 ms, chatter -]"; empty when no optional column is shown.
std::string columnsText(const std::vector<const TagColumn*>& columns, const TagEntry* tag) {
    if (columns.empty() || !tag) return {};
    std::string text;
    for (const TagColumn* column : columns)
        text += (text.empty() ? "" : ", ") + std::string(column->header) + " " + column->text(*tag);
    return "  [" + text + "]";
}

std::string tagJson(const TagRow& tag, const std::vector<const TagColumn*>& columns, const TagEntry* listed) {
    JsonObject object;
    object.add("index", tag.index)
        .add("name", tag.name)
        .add("type", tag.type)
        .add("pin", tag.pin)
        .add("state", tag.state)
        .add("problem", tag.problem);
    if (listed)
        for (const TagColumn* column : columns) column->json(object, *listed);
    return object.str();
}

std::string settingsJson(const TagList& list) {
    JsonObject object;
    for (const DriverSetting& setting : list.driverSettings) object.add(setting.attribute, setting.value);
    return object.str();
}

std::string cardJson(const CardRow& card, const TagList& list) {
    JsonObject object;
    object.add("key", card.key)
        .addRaw("names", jsonArray(card.names, [](const std::string& name) { return jsonQuote(name); }))
        .add("bus", card.bus)
        .add("id", card.id)
        .add("role", roleText(card.role));
    if (card.chip)
        object.addRaw("chip", chipJson(*card.chip));
    else
        object.addRaw("chip", "null").add("no_chip", card.noChip);
    if (!card.neverRead.empty()) object.add("never_read", card.neverRead);
    if (!card.lineMode.empty()) object.add("line_mode", card.lineMode);
    const std::vector<const TagColumn*> columns = shownColumns(list);
    auto tagRow = [&](const TagRow& tag) { return tagJson(tag, columns, listedTag(list, tag.index)); };
    return object.addRaw("tags", jsonArray(card.tags, tagRow))
        .addRaw("findings", jsonArray(card.findings, findingJson))
        .str();
}

}  // namespace

std::vector<std::string> reportLines(const Report& report) {
    std::vector<std::string> lines;
    lines.push_back("check    " + report.config + ": " + std::to_string(report.tagCount) + " tags, " +
                    std::to_string(report.interfaceCount) + " interfaces");
    if (report.cannotCheck.empty()) {
        std::vector<std::string> chips;
        for (const ListedChip& chip : report.listing.chips) chips.push_back(chipText(chip));
        lines.push_back("chips    " + (chips.empty() ? std::string("gpiodetect lists none") : joined(chips, ", ")));
    }
    if (!report.tagList.driverSettings.empty()) lines.push_back("settings " + driverSettingsText(report.tagList));
    const std::vector<const TagColumn*> optional = shownColumns(report.tagList);
    for (const CardRow& card : report.cards) {
        std::string names = card.names.empty() ? "-" : joined(card.names, ",");
        std::string where =
            card.bus == -1 ? "on-board" : "bus " + std::to_string(card.bus) + ", ID " + std::to_string(card.id);
        lines.push_back("card     " + card.key + "  " + names + " (" + where + ")  " + roleText(card.role) + "  " +
                        (card.chip ? chipText(*card.chip) : "no chip: " + card.noChip));
        for (const TagRow& tag : card.tags) {
            char columns[64];
            std::snprintf(columns, sizeof columns, "%5d  ", tag.index);
            lines.push_back("         tag" + std::string(columns) + padded(tag.name, 14) + " " + padded(tag.type, 4) +
                            " pin " + padded(std::to_string(tag.pin), 3) + " " + tag.state +
                            columnsText(optional, listedTag(report.tagList, tag.index)));
        }
        if (!card.lineMode.empty()) lines.push_back("         " + padded("mode", 9) + card.lineMode);
        findingLines(lines, card.findings, "         ");
    }
    findingLines(lines, report.findings, "");
    lines.push_back("verdict  " + verdictText(report));
    return lines;
}

std::string reportJson(const Report& report) {
    JsonObject object;
    object.add("event", "check").add("config", report.config).add("tags", report.tagCount);
    if (report.cannotCheck.empty()) object.addRaw("chips", jsonArray(report.listing.chips, chipJson));
    if (!report.tagList.driverSettings.empty()) object.addRaw("settings", settingsJson(report.tagList));
    auto card = [&](const CardRow& row) { return cardJson(row, report.tagList); };
    return object.addRaw("interfaces", jsonArray(report.cards, card))
        .addRaw("findings", jsonArray(report.findings, findingJson))
        .add("problems", report.problemCount())
        .add("verdict", verdictText(report))
        .add("exit", report.exitCode())
        .str();
}

}  // namespace host::check
