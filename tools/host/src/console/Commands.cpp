#include "Commands.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace host {
namespace {

using Words = std::vector<std::string>;

Words splitWords(const std::string& line) {
    std::istringstream stream(line);
    Words words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

std::optional<long> parseInteger(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE) return std::nullopt;
    return number;
}

std::optional<double> parseValue(const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') return std::nullopt;
    return value;
}

std::optional<int> parseIndex(const std::string& text) {
    auto number = parseInteger(text);
    if (!number || *number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
    return static_cast<int>(*number);
}

struct Context {
    const Words& words;
    Session& session;
    const Shutdown& shutdown;
    Reporter& report() { return session.reporter(); }
};

// The same words for read and write: "no tag 99 (the table has tags 0 to 8)".
std::string noSuchTag(int index, const TagList& list) {
    std::string text = "no tag " + std::to_string(index);
    if (list.tags.empty()) return text + " (the table is empty)";
    return text + " (the table has tags 0 to " + std::to_string(list.tags.back().index) + ")";
}

void readCommand(Context& c) {
    auto index = parseIndex(c.words[1]);
    if (!index) return c.report().error("read: '" + c.words[1] + "' is not a tag index");
    ExternTagData record{};
    int result = c.session.driver().readTag(*index, &record);
    auto tags = c.session.tags();
    const TagEntry* tag = findTag(*tags, *index);
    // Scripts keep the read event with its result; people get the same words as for write.
    if (result != 0 && !tag && !c.report().json())
        return c.report().error("read " + std::to_string(*index) + ": " + noSuchTag(*index, *tags) +
                                "; readTag returned " + std::to_string(result));
    c.report().readResult(*index, tag, result, record, c.session.driver().status() == "Running");
}

void writeCommand(Context& c) {
    auto index = parseIndex(c.words[1]);
    if (!index) return c.report().error("write: '" + c.words[1] + "' is not a tag index");
    auto value = parseValue(c.words[2]);
    if (!value) return c.report().error("write: '" + c.words[2] + "' is not a number");
    ExternTagData record{};
    record.value = *value;
    int result = -1;
    auto write = [&] { result = c.session.driver().writeTag(*index, &record); };
    std::vector<std::string> failures;
    if (DriverLogWatch* watch = c.session.logWatch())
        failures = watch->failuresDuring(write);
    else
        write();
    auto tags = c.session.tags();
    const TagEntry* tag = findTag(*tags, *index);
    if (result != 0 && !tag && !c.report().json())
        return c.report().error("write " + std::to_string(*index) + ": " + noSuchTag(*index, *tags) +
                                "; writeTag returned " + std::to_string(result));
    c.report().writeResult(*index, tag, *value, result, failures);
}

void startCommand(Context& c) {
    bool newFile = c.words.size() > 1;
    std::string path = newFile ? c.words[1] : c.session.tags()->path;
    // The running driver keeps its configuration, and so does the console's tag list.
    if (c.session.driver().status() == "Running") {
        c.session.start(path, c.shutdown);
        return;
    }
    std::string error;
    auto tags = loadTagList(path, error);
    if (!tags) return c.report().error("start: " + error + "; start was not called");
    c.session.replaceTags(std::move(*tags));
    if (newFile) c.report().tagTable(*c.session.tags());
    c.session.start(path, c.shutdown);
}

// After a stop the tag table keeps its last values and nothing updates them.
constexpr char kKeptValues[] = "the values read from now on are the last ones kept, not live";

void stopCommand(Context& c) {
    c.session.driver().stop();
    c.report().call("stop", "", std::nullopt, kKeptValues);
}

void restartCommand(Context& c) {
    int result = c.session.driver().restart();
    c.report().call("restart", "", result,
                    std::string("the driver only stops; 'start' starts it again; ") + kKeptValues);
}

void resetCommand(Context& c) {
    c.session.plugin().resetDriver(&c.session.driver());
    c.report().call("reset", "", std::nullopt, "stopped and hot-reloaded; 'start' starts it again");
}

void statusCommand(Context& c) { c.report().status(c.session.driver().status()); }

void tagsCommand(Context& c) { c.report().tagTable(*c.session.tags()); }

void helpCommand(Context& c) { c.report().help(helpLines()); }

void sleepCommand(Context& c) {
    auto ms = parseInteger(c.words[1]);
    if (!ms || *ms < 0) return c.report().error("sleep: '" + c.words[1] + "' is not a number of milliseconds");
    c.shutdown.waitFor(std::chrono::milliseconds(*ms));
}

struct CommandEntry {
    std::size_t minArguments;
    std::size_t maxArguments;
    const char* usage;
    std::function<void(Context&)> run;
};

const std::map<std::string, CommandEntry>& commandTable() {
    static const std::map<std::string, CommandEntry> table = {
        {"read", {1, 1, "read N", readCommand}},     {"write", {2, 2, "write N VALUE", writeCommand}},
        {"status", {0, 0, "status", statusCommand}}, {"start", {0, 1, "start [FILE]", startCommand}},
        {"stop", {0, 0, "stop", stopCommand}},       {"restart", {0, 0, "restart", restartCommand}},
        {"reset", {0, 0, "reset", resetCommand}},    {"tags", {0, 0, "tags", tagsCommand}},
        {"help", {0, 0, "help", helpCommand}},       {"sleep", {1, 1, "sleep MS", sleepCommand}},
    };
    return table;
}

}  // namespace

const std::vector<std::string>& helpLines() {
    static const std::vector<std::string> lines = {
        "read N           current value, quality and timestamp of tag N (readTag)",
        "write N VALUE    write VALUE to tag N (writeTag); the driver drives DO tags only",
        "status           Running or Stopped",
        "stop             stop the acquisition",
        "start [FILE]     start it with FILE, or with the configuration started last",
        "restart          the driver's restart: it stops; 'start' starts it again",
        "reset            resetDriver: stop, then hot reload",
        "tags             the tag table",
        "sleep MS         wait MS milliseconds (for scripts)",
        "help             this list",
        "quit             stop the driver and end the console",
    };
    return lines;
}

bool isCommandLine(const std::string& line) {
    Words words = splitWords(line);
    return !words.empty() && words.front()[0] != '#';
}

Outcome runCommand(const std::string& line, Session& session, const Shutdown& shutdown) {
    if (!isCommandLine(line)) return Outcome::Continue;
    Words words = splitWords(line);
    const std::string& name = words.front();
    if (name == "quit") return Outcome::Quit;
    auto found = commandTable().find(name);
    if (found == commandTable().end()) {
        session.reporter().error("unknown command '" + name + "'; 'help' lists the commands");
        return Outcome::Continue;
    }
    const CommandEntry& entry = found->second;
    std::size_t arguments = words.size() - 1;
    if (arguments < entry.minArguments || arguments > entry.maxArguments) {
        session.reporter().error(std::string("usage: ") + entry.usage);
        return Outcome::Continue;
    }
    Context context{words, session, shutdown};
    entry.run(context);
    return Outcome::Continue;
}

}  // namespace host
