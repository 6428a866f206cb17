#include "TagList.h"

#include <sstream>

#include "tagdb/Attributes.h"

namespace host {
namespace {

bool isUnset(const AttributeDeclaration& declaration, int64_t value) {
    return declaration.kind != AttributeKind::flag && (value < declaration.low || value > declaration.high);
}

std::string settingText(const TagSetting& setting) {
    const AttributeDeclaration& declaration = *setting.declaration;
    if (declaration.kind == AttributeKind::tagReference) return setting.referenced.empty() ? "-" : setting.referenced;
    return isUnset(declaration, setting.value) ? "-" : attributeValueText(declaration, setting.value);
}

void addSettingJson(JsonObject& object, const std::string& key, const TagSetting& setting) {
    const AttributeDeclaration& declaration = *setting.declaration;
    switch (declaration.kind) {
        case AttributeKind::flag: object.add(key, setting.value != 0); return;
        // The path itself is the loader's text; a setting says only whether it was good.
        case AttributeKind::path: object.add(key, setting.value > 0); return;
        case AttributeKind::tagReference:
            if (setting.referenced.empty())
                object.addRaw(key, "null");
            else
                object.add(key, setting.referenced);
            return;
        case AttributeKind::enumeration:
            if (isUnset(declaration, setting.value))
                object.addRaw(key, "null");
            else
                object.add(key, attributeValueText(declaration, setting.value));
            return;
        case AttributeKind::integer:
            if (isUnset(declaration, setting.value))
                object.addRaw(key, "null");
            else
                object.add(key, setting.value);
            return;
    }
}

}  // namespace

TagColumn declaredAttributeColumn(const AttributeDeclaration& declaration) {
    const std::string name = declaration.name;
    const std::string key = snakeCaseName(name);
    return {key,
            [name](const TagEntry& tag) {
                const TagSetting* setting = tag.setting(name);
                return setting ? settingText(*setting) : std::string("-");
            },
            [name, key](JsonObject& object, const TagEntry& tag) {
                if (const TagSetting* setting = tag.setting(name)) addSettingJson(object, key, *setting);
            },
            [name](const TagList& list) { return list.attributesPresent.count(name) > 0; }, name};
}

std::string snakeCaseName(std::string_view name) {
    std::string text;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool upper = c >= 'A' && c <= 'Z';
        if (upper && i > 0 && !(name[i - 1] >= 'A' && name[i - 1] <= 'Z')) text += '_';
        text += upper ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
}

const TagSetting* TagEntry::setting(std::string_view name) const {
    for (const TagSetting& setting : settings)
        if (name == setting.declaration->name) return &setting;
    return nullptr;
}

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

namespace {

// The columns written for attributes whose effect needs a display of its own.
std::vector<TagColumn> writtenColumns() {
    return {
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
}

}  // namespace

const std::vector<TagColumn>& optionalTagColumns() {
    static const std::vector<TagColumn> columns = [] {
        std::vector<TagColumn> all = writtenColumns();
        std::set<std::string, std::less<>> shownAlready;
        for (const TagColumn& column : all) {
            std::istringstream names(column.attributes);
            for (std::string name; names >> name;) shownAlready.insert(name);
        }
        for (const AttributeDeclaration& declaration : declaredAttributes())
            if ((declaration.elements & kOnTag) && !shownAlready.count(declaration.name))
                all.push_back(declaredAttributeColumn(declaration));
        return all;
    }();
    return columns;
}

}  // namespace host
