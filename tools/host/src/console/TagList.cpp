#include "TagList.h"

namespace host {

std::string TagEntry::debounceText() const { return debounceMs > 0 ? std::to_string(debounceMs) + " ms" : "-"; }

std::string TagEntry::chatterText() const {
    if (chatterCount <= 0) return "-";
    return ">" + std::to_string(chatterCount) + " in " + std::to_string(chatterWindowMs) + " ms";
}

std::string TagEntry::kindText() const {
    if (!countEdges.empty()) {
        std::string text = (inverted ? "inverted counter (" : "counter (") + countEdges;
        if (countRecord > 1) text += ", every " + std::to_string(countRecord);
        if (countPeriodMs > 0) text += ", per " + std::to_string(countPeriodMs) + " ms";
        if (retained) text += ", retained";
        return text + ")";
    }
    if (pin2 < 0) return inverted ? "inverted" : "-";
    std::string text = inverted ? "inverted double point (off on " : "double point (off on ";
    text += std::to_string(pin2);
    if (intermediateMs > 0) text += ", intermediate " + std::to_string(intermediateMs) + " ms";
    return text + ")";
}

std::string TagEntry::interfaceText() const {
    if (interfaceName.empty()) return "-";
    if (!interfaceFound) return interfaceName + " (not configured)";
    if (i2cBus == -1) return interfaceName + " (on-board)";
    return interfaceName + " (bus " + std::to_string(i2cBus) + ", ID " + std::to_string(id) + ")";
}

std::string driverSettingsText(const TagList& list) {
    std::string text;
    for (const DriverSetting& setting : list.driverSettings)
        text += (text.empty() ? "" : ", ") + setting.attribute + " " + setting.text;
    return text;
}

const std::vector<TagColumn>& optionalTagColumns() {
    static const std::vector<TagColumn> columns = {
        {"debounce", [](const TagEntry& tag) { return tag.debounceText(); },
         [](JsonObject& object, const TagEntry& tag) { object.add("debounce_ms", tag.debounceMs); },
         [](const TagList& list) { return list.filtersConfigured; }, "Debounce"},
        {"chatter", [](const TagEntry& tag) { return tag.chatterText(); },
         [](JsonObject& object, const TagEntry& tag) {
             object.add("chatter_count", tag.chatterCount).add("chatter_window_ms", tag.chatterWindowMs);
         },
         [](const TagList& list) { return list.filtersConfigured; }, "ChatterCount ChatterWindow"},
        {"kind", [](const TagEntry& tag) { return tag.kindText(); },
         [](JsonObject& object, const TagEntry& tag) {
             object.add("inverted", tag.inverted);
             if (tag.pin2 >= 0) object.add("pin2", tag.pin2).add("intermediate_ms", tag.intermediateMs);
             if (!tag.countEdges.empty())
                 object.add("count", tag.countEdges)
                     .add("count_record", tag.countRecord)
                     .add("count_period_ms", tag.countPeriodMs)
                     .add("retain", tag.retained);
         },
         [](const TagList& list) { return list.kindsConfigured; },
         "Invert Pin2 Intermediate Count CountRecord CountPeriod"},
        {"safe", [](const TagEntry& tag) { return tag.safeState; },
         [](JsonObject& object, const TagEntry& tag) { object.add("safe_state", tag.safeState); },
         [](const TagList& list) { return list.safetyConfigured; }, "SafeState"},
        {"pulse", [](const TagEntry& tag) { return tag.pulse; },
         [](JsonObject& object, const TagEntry& tag) { object.add("pulse", tag.pulse); },
         [](const TagList& list) { return list.safetyConfigured; }, "PulseMs PulseCount PulseOffMs"},
        {"interlock", [](const TagEntry& tag) { return tag.interlocks.empty() ? std::string("-") : tag.interlocks; },
         [](JsonObject& object, const TagEntry& tag) { object.add("interlock", tag.interlocks); },
         [](const TagList& list) { return list.safetyConfigured; }, "Interlock"},
        {"feedback", [](const TagEntry& tag) { return tag.feedback; },
         [](JsonObject& object, const TagEntry& tag) { object.add("feedback", tag.feedback); },
         [](const TagList& list) { return list.feedbackConfigured; }, "ReadBack Feedback FeedbackMs"},
    };
    return columns;
}

}  // namespace host
