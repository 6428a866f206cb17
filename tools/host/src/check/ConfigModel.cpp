#include "ConfigModel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "KorvelLoggerSink.h"
#include "TagList.h"
#include "tagdb/Attributes.h"
#include "tagdb/FilterTable.h"
#include "tagdb/PointSettings.h"
#include "tagdb/OutputSafety.h"
#include "tagdb/TagDatabase.h"

namespace host {
namespace {

// The console's threads may load (a `start` with a new file) while another
// shows a load's results.
std::mutex& loadMutex() {
    static std::mutex mutex;
    return mutex;
}

const char* missingElement(ConfigReport::Stage stage) {
    switch (stage) {
        case ConfigReport::Stage::notXml:
        case ConfigReport::Stage::noOptions: return "<Options>";
        case ConfigReport::Stage::noSettings: return "<settings>";
        case ConfigReport::Stage::noTags: return "<Tags>";
        default: return nullptr;
    }
}

TagEntry tagEntry(int index, const ConfigReport& loaded, const std::map<std::string, std::string>& keyByName) {
    const TagInfo& info = Tag[index];
    TagEntry tag;
    tag.index = index;
    tag.name = info.name;
    tag.type = info.type;
    tag.pin = info.pin;
    if (const std::optional<std::string>& card = loaded.tagInterface[static_cast<std::size_t>(index)]) {
        tag.interfaceName = *card;
        tag.interfaceFound = keyByName.count(*card) > 0;
        if (tag.interfaceFound) {
            tag.i2cBus = info.i2cBus;
            tag.id = info.id;
        }
    }
    const TagFilterSettings& filters = g_tagFilters[index];
    tag.debounceMs = filters.debounceMs;
    tag.chatterCount = filters.chatterCount;
    tag.chatterWindowMs = filters.chatterWindowMs;
    tag.chatterBits = filters.chatterCount > 0 ? g_chatterQuality : 0;
    tag.inverted = g_tagInvert[index];
    tag.safeState = safeStateText(g_outputSafety.safeState[index]);
    if (const int32_t pulseMs = g_outputSafety.pulseMs[index]; pulseMs > 0) {
        const int32_t count = g_outputSafety.pulseCount[index];
        tag.pulse = std::to_string(pulseMs) + " ms";
        if (count > 1)
            tag.pulse = std::to_string(count) + " x " + tag.pulse + ", " +
                        std::to_string(g_outputSafety.pulseOffMs[index]) + " ms off";
    }
    if (const int32_t input = g_outputSafety.feedbackInput[index]; input >= 0)
        tag.feedback = std::string(Tag[input].name) + " in " + std::to_string(g_outputSafety.feedbackMs[index]) + " ms";
    else if (g_outputSafety.writeRecords[index])
        tag.feedback = "read-back";
    if (static_cast<std::size_t>(index) < g_outputSafety.interlocks.size())
        for (int partner : g_outputSafety.interlocks[static_cast<std::size_t>(index)])
            tag.interlocks += (tag.interlocks.empty() ? "" : ",") + std::string(Tag[partner].name);
    tag.pin2 = g_tagPin2[index];
    tag.intermediateMs = g_tagIntermediateMs[index];
    for (const AttributeDeclaration& declaration : declaredAttributes()) {
        if (!(declaration.elements & kOnTag)) continue;
        TagSetting setting{&declaration, loaded.tagSetting(declaration, index), {}};
        if (declaration.kind == AttributeKind::tagReference && setting.value >= 0 && setting.value < tagCountNow())
            setting.referenced = Tag[static_cast<int>(setting.value)].name;
        tag.settings.push_back(std::move(setting));
    }
    if (isCounter(index)) {
        // Count's words in its declaration; CountEdges counts `none` before them.
        static const AttributeDeclaration& count = *findDeclaredAttribute("Count");
        tag.countEdges = attributeValueText(count, static_cast<int64_t>(g_tagCountEdges[index]) - 1);
        tag.countRecord = g_tagCountRecord[index];
        tag.countPeriodMs = g_tagCountPeriodMs[index];
        tag.retained = Tag[index].cfgRetain == 1;
    }
    return tag;
}

}  // namespace

std::optional<TagList> loadTagList(const std::string& path, std::string& error) {
    // Tried here first, so that the message can say why.
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        error = "cannot read configuration '" + path + "': " + std::strerror(errno);
        return std::nullopt;
    }
    std::fclose(file);
    LoadedConfiguration loaded(path);
    const ConfigReport& report = loaded.report();
    if (report.stage == ConfigReport::Stage::notXml && !report.parseError.empty()) {
        error = "cannot read configuration '" + path + "': " + report.parseError;
        return std::nullopt;
    }
    // The driver loads no tags from a file without these.
    if (const char* missing = missingElement(report.stage)) {
        error = "configuration '" + path + "' has no " + missing + " element";
        return std::nullopt;
    }
    return tagListOf(loaded, path);
}

TagList tagListOf(const LoadedConfiguration& loaded, const std::string& path) {
    const ConfigReport& report = loaded.report();
    std::map<std::string, std::string> keyByName;
    for (const ConfigReport::NamedInterface& card : report.interfaces) keyByName[card.name] = card.key;
    TagList list;
    list.path = path;
    for (int index = 0; index < tagCountNow(); ++index) list.tags.push_back(tagEntry(index, report, keyByName));
    list.filtersConfigured = report.uses({"Debounce", "ChatterCount", "ChatterWindow", "ChatterQuality"});
    list.kindsConfigured = report.uses({"Invert", "Pin2", "Intermediate", "Count", "CountRecord", "CountPeriod"});
    list.safetyConfigured = report.uses({"SafeState", "Interlock", "PulseMs", "PulseCount", "PulseOffMs"});
    list.feedbackConfigured = report.uses({"ReadBack", "Feedback", "FeedbackMs"});
    for (const ConfigReport::AttributeUse& use : report.declared) list.attributesPresent.insert(use.declaration->name);
    for (const ConfigReport::AttributeUse& use : report.declared)
        if (use.element == kOnDrv)
            list.driverSettings.push_back({use.declaration->name,
                                           use.declaration->kind == AttributeKind::path && use.value.value > 0
                                               ? use.text
                                               : attributeValueText(*use.declaration, use.value.value),
                                           use.value.value});
    list.notReadQuality = static_cast<uint8_t>(g_DefaultQuality & 0xFF);
    list.chatterQuality = g_chatterQuality;
    list.clockQuality = g_clockQualityBits;
    list.feedbackQuality = g_feedbackQuality.load();
    for (const TagEntry& tag : list.tags)
        if (!tag.countEdges.empty()) list.countLostQuality = g_countLostQualityBits;
    return list;
}

LoadedConfiguration::LoadedConfiguration(const std::string& path) : lock_(loadMutex()) {
    std::vector<std::pair<std::string, int>> said;
    KorvelLogger::setSink(
        [&](KorvelLogger::Level level, const std::string&, const std::string& message) {
            if (level < KorvelLogger::LEVEL_WARN) return;
            if (!said.empty() && said.back().first == message)
                ++said.back().second;
            else
                said.emplace_back(message, 1);
        },
        true);
    // A load that stops early keeps what an earlier one left; the console wants
    // this file's tables alone.
    resetTagDatabase();
    loadDriverConfiguration(path, &report_);
    KorvelLogger::setSink(nullptr);
    for (const auto& [text, times] : said)
        warnings_.push_back(times == 1 ? text : text + " (" + std::to_string(times) + " times)");
}

}  // namespace host
