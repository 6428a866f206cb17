// Every event the console shows, as one text line for people or one JSON
// object for scripts (--json). Both forms carry the same facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IDDriver.h"
#include "Json.h"
#include "LineSink.h"
#include "TagList.h"
#include "TerminalText.h"

namespace host {

class Reporter {
public:
    Reporter(LineSink& sink, bool json) : sink_(sink), json_(json) {}
    bool json() const { return json_; }

    void pluginLoaded(const std::string& path);
    void tagTable(const TagList& list);
    // A record that readTagBuffer delivered. `tag` is null for an index the
    // console's reading of the configuration does not know.
    void record(int index, const TagEntry* tag, const ExternTagData& data);
    // `live` false: the driver is stopped and the value is the last one kept.
    void readResult(int index, const TagEntry* tag, int result, const ExternTagData& data, bool live = true);
    // `failures`: what the driver's log said about the write, when it failed.
    void writeResult(int index, const TagEntry* tag, double value, int result,
                     const std::vector<std::string>& failures = {});
    // A lifecycle call; no result for the operations that return nothing.
    void call(std::string_view op, std::string_view argument, std::optional<int> result, std::string_view comment = {});
    void status(const std::string& status);
    void command(std::string_view line);
    void error(std::string_view message);
    void warning(std::string_view message);
    void help(const std::vector<std::string>& lines);
    void driverOutput(std::string_view text);
    void end(std::string_view reason);
    // The live page: where it is served, each write through it and each refused request.
    void httpServing(const std::string& url, bool writes, const std::string& token);
    void httpWrite(std::string_view who, int index, const TagEntry* tag, double value, int result,
                   const std::vector<std::string>& failures);
    void httpRefused(std::string_view who, std::string_view request, int status, std::string_view reason);
    // A step towards a page write: "select" or "cancel" of `value` for tag `index`.
    void httpSelect(std::string_view who, std::string_view action, int index, const TagEntry* tag, double value,
                    std::string_view note);

private:
    // A text line's control characters are escaped: names come from the configuration.
    void emit(const std::string& line) { sink_.write(json_ ? line : terminalText(line)); }
    std::string textPrefix(std::string_view kind) const;
    JsonObject event(std::string_view kind) const;

    LineSink& sink_;
    bool json_;
};

// Local wall-clock time of a millisecond timestamp: "HH:MM:SS.mmm".
std::string clockText(int64_t epochMs);
int64_t wallClockMs();
// "0x00 good", "0x40 bad".
std::string qualityText(uint8_t quality);

}  // namespace host
