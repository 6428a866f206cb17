#include "Reporter.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "Json.h"

namespace host {
namespace {

constexpr int kNameWidth = 14;

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

std::string tagName(const TagEntry* tag) { return tag ? tag->name : "?"; }

std::string hexByte(uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

// "tag 3  DoorOpen      ", so that the values of one tag line up.
std::string tagLabel(int index, const TagEntry* tag) {
    return "tag " + padded(std::to_string(index), 3) + padded(tagName(tag), kNameWidth);
}

// "tag 3  DoorOpen       value=1 quality=0x00 good ts=12:00:01.234"
// A record of a tag blocked for chatter ends with "chatter-blocked".
std::string recordText(int index, const TagEntry* tag, const ExternTagData& data) {
    std::string text = tagLabel(index, tag) + " value=" + formatNumber(data.value) +
                       " quality=" + qualityText(data.quality) + " ts=" + clockText(data.timestamp);
    if (tag && tag->blockedIn(data.quality)) text += " chatter-blocked";
    return text;
}

void addRecordFields(JsonObject& object, int index, const TagEntry* tag, const ExternTagData& data) {
    object.add("tag", index)
        .add("name", tagName(tag))
        .addNumber("value", data.value)
        .add("quality", static_cast<int>(data.quality))
        .add("quality_hex", hexByte(data.quality))
        .add("good", data.quality == 0)
        .add("timestamp", static_cast<int64_t>(data.timestamp));
    if (tag && tag->chatterBits) object.add("chatter_blocked", tag->blockedIn(data.quality));
}

JsonObject tagJsonObject(const TagEntry& tag) {
    JsonObject object;
    object.add("index", tag.index)
        .add("name", tag.name)
        .add("type", tag.type)
        .add("pin", tag.pin)
        .add("interface", tag.interfaceName)
        .add("interface_found", tag.interfaceFound)
        .add("bus", tag.i2cBus)
        .add("id", tag.id);
    return object;
}

std::string driverSettingsJson(const TagList& list) {
    JsonObject object;
    for (const DriverSetting& setting : list.driverSettings) object.add(setting.attribute, setting.value);
    return object.str();
}

}  // namespace

int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string clockText(int64_t epochMs) {
    std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    int millis = static_cast<int>(epochMs % 1000);
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, millis);
    return text;
}

std::string qualityText(uint8_t quality) { return hexByte(quality) + (quality == 0 ? " good" : " bad"); }

std::string Reporter::textPrefix(std::string_view kind) const {
    return clockText(wallClockMs()) + " " + padded(kind, 7) + " ";
}

JsonObject Reporter::event(std::string_view kind) const {
    // Every object opens with the event kind and the console's wall-clock time.
    JsonObject object;
    object.add("event", kind).add("time", wallClockMs());
    return object;
}

void Reporter::pluginLoaded(const std::string& path) {
    if (json_) return emit(event("plugin").add("path", path).str());
    emit(textPrefix("plug-in") + path + " loaded");
}

void Reporter::tagTable(const TagList& list) {
    std::vector<const TagColumn*> columns;
    for (const TagColumn& column : optionalTagColumns())
        if (column.shown(list)) columns.push_back(&column);
    if (json_) {
        auto tagJson = [&](const TagEntry& tag) {
            JsonObject object = tagJsonObject(tag);
            for (const TagColumn* column : columns) column->json(object, tag);
            return object.str();
        };
        JsonObject object = event("tags");
        object.add("config", list.path).addRaw("tags", jsonArray(list.tags, tagJson));
        if (!list.driverSettings.empty()) object.addRaw("settings", driverSettingsJson(list));
        return emit(object.str());
    }
    std::size_t nameWidth = 4;
    std::vector<std::size_t> widths;
    for (const TagColumn* column : columns) widths.push_back(std::string_view(column->header).size());
    for (const TagEntry& tag : list.tags) {
        nameWidth = std::max(nameWidth, tag.name.size());
        for (std::size_t i = 0; i < columns.size(); ++i) widths[i] = std::max(widths[i], columns[i]->text(tag).size());
    }
    // The optional columns appear only where the configuration uses what they show.
    auto optionalColumns = [&](const TagEntry* tag) {
        std::string text;
        for (std::size_t i = 0; i < columns.size(); ++i)
            text += padded(tag ? columns[i]->text(*tag) : columns[i]->header, widths[i]) + "  ";
        return text;
    };
    emit(textPrefix("tags") + std::to_string(list.tags.size()) + " in " + list.path);
    if (!list.driverSettings.empty()) emit("  settings  " + driverSettingsText(list));
    emit("  index  " + padded("name", nameWidth) + "  type  pin  " + optionalColumns(nullptr) + "interface");
    for (const TagEntry& tag : list.tags) {
        char indexText[32];
        std::snprintf(indexText, sizeof indexText, "  %5d  ", tag.index);
        char pin[16];
        std::snprintf(pin, sizeof pin, "%3d", tag.pin);
        emit(indexText + padded(tag.name, nameWidth) + "  " + padded(tag.type, 4) + "  " + pin + "  " +
             optionalColumns(&tag) + tag.interfaceText());
    }
}

void Reporter::record(int index, const TagEntry* tag, const ExternTagData& data) {
    if (!json_) return emit(textPrefix("record") + recordText(index, tag, data));
    JsonObject object = event("record");
    addRecordFields(object, index, tag, data);
    emit(object.str());
}

void Reporter::readResult(int index, const TagEntry* tag, int result, const ExternTagData& data, bool live) {
    if (json_) {
        JsonObject object = event("read");
        object.add("result", result);
        if (result == 0)
            addRecordFields(object, index, tag, data);
        else
            object.add("tag", index);
        if (!live) object.add("live", false);
        return emit(object.str());
    }
    if (result != 0) return error("read " + std::to_string(index) + ": readTag returned " + std::to_string(result));
    emit(textPrefix("read") + recordText(index, tag, data) + (live ? "" : " (kept, not live: the driver is stopped)"));
}

void Reporter::writeResult(int index, const TagEntry* tag, double value, int result,
                           const std::vector<std::string>& failures) {
    bool binary = value == 0.0 || value == 1.0;
    std::string log;
    for (const std::string& failure : failures) log += (log.empty() ? "" : "; ") + failure;
    if (json_) {
        JsonObject object = event("write");
        object.add("tag", index).add("name", tagName(tag)).addNumber("value", value).add("result", result);
        if (!binary) object.add("not_0_or_1", true);
        if (!failures.empty()) object.add("failed", true).add("log", log);
        return emit(object.str());
    }
    // "result=": the driver's answer, which a bare "-> 0" made look like a level.
    std::string line = textPrefix("write") + tagLabel(index, tag) + " value=" + formatNumber(value) +
                       " result=" + std::to_string(result);
    // The driver accepts a write to any valid tag and drives only outputs.
    if (result == 0 && tag && !tag->isOutput()) line += " (not a DO tag: the driver drives nothing)";
    if (!binary) line += " (" + formatNumber(value) + " is neither 0 nor 1)";
    // writeTag answers 0 whatever gpioset did; only the log tells.
    if (!failures.empty()) line += " (FAILED, the driver's log says: " + log + ")";
    emit(line);
}

void Reporter::call(std::string_view op, std::string_view argument, std::optional<int> result,
                    std::string_view comment) {
    if (json_) {
        JsonObject object = event("call");
        object.add("op", op);
        if (!argument.empty()) object.add("argument", argument);
        if (result) object.add("result", *result);
        return emit(object.str());
    }
    std::string line = textPrefix(op);
    if (!argument.empty()) line += std::string(argument) + " ";
    line += result ? "-> " + std::to_string(*result) : std::string("done");
    if (!comment.empty()) line += " (" + std::string(comment) + ")";
    emit(line);
}

void Reporter::status(const std::string& status) {
    if (json_) return emit(event("status").add("status", status).str());
    emit(textPrefix("status") + status);
}

void Reporter::command(std::string_view line) {
    if (json_) return emit(event("command").add("line", line).str());
    emit(textPrefix(">") + std::string(line));
}

void Reporter::error(std::string_view message) {
    if (json_) return emit(event("error").add("message", message).str());
    emit(textPrefix("error") + std::string(message));
}

void Reporter::warning(std::string_view message) {
    if (json_) return emit(event("warning").add("message", message).str());
    emit(textPrefix("warning") + std::string(message));
}

void Reporter::help(const std::vector<std::string>& lines) {
    if (json_) {
        auto quote = [](const std::string& line) { return jsonQuote(line); };
        return emit(event("help").addRaw("lines", jsonArray(lines, quote)).str());
    }
    for (const std::string& line : lines) emit("  " + line);
}

void Reporter::driverOutput(std::string_view text) {
    if (json_) return emit(event("driver_output").add("text", text).str());
    emit(std::string(text));
}

void Reporter::end(std::string_view reason) {
    if (json_) return emit(event("end").add("reason", reason).str());
    emit(textPrefix("end") + std::string(reason));
}

void Reporter::httpServing(const std::string& url, bool writes, const std::string& token) {
    if (json_) {
        JsonObject object = event("http");
        object.add("url", url).add("writes", writes);
        if (!token.empty()) object.add("token", token);
        return emit(object.str());
    }
    std::string line = textPrefix("http") + "serving " + url;
    if (!writes)
        line += " (read-only: start with --http-writes to write outputs)";
    else if (token.empty())
        line += " (writes need the token of --token-file)";
    else
        line += " (writes need the token " + token + ")";
    emit(line);
}

void Reporter::httpWrite(std::string_view who, int index, const TagEntry* tag, double value, int result,
                         const std::vector<std::string>& failures) {
    std::string log;
    for (const std::string& failure : failures) log += (log.empty() ? "" : "; ") + failure;
    if (json_) {
        JsonObject object = event("http_write");
        object.add("from", who).add("tag", index).add("name", tagName(tag)).addNumber("value", value);
        object.add("result", result);
        if (!failures.empty()) object.add("failed", true).add("log", log);
        return emit(object.str());
    }
    std::string line = textPrefix("http") + "write " + tagLabel(index, tag) + " value=" + formatNumber(value) +
                       " result=" + std::to_string(result) + " from " + std::string(who);
    if (!failures.empty()) line += " (FAILED, the driver's log says: " + log + ")";
    emit(line);
}

void Reporter::httpRefused(std::string_view who, std::string_view request, int status, std::string_view reason) {
    if (json_) {
        return emit(event("http_refused")
                        .add("from", who)
                        .add("request", request)
                        .add("status", status)
                        .add("reason", reason)
                        .str());
    }
    emit(textPrefix("http") + "refused " + std::string(request) + " from " + std::string(who) + ": " +
         std::to_string(status) + " " + std::string(reason));
}

void Reporter::httpSelect(std::string_view who, std::string_view action, int index, const TagEntry* tag, double value,
                          std::string_view note) {
    if (json_) {
        JsonObject object = event("http_" + std::string(action));
        object.add("from", who).add("tag", index).add("name", tagName(tag)).addNumber("value", value);
        if (!note.empty()) object.add("note", note);
        return emit(object.str());
    }
    std::string line = textPrefix("http") + std::string(action) + " " + tagLabel(index, tag) +
                       " value=" + formatNumber(value) + " from " + std::string(who);
    if (!note.empty()) line += " (" + std::string(note) + ")";
    emit(line);
}

}  // namespace host
