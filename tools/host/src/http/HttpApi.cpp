#include "HttpApi.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "HttpAssets.h"
#include "Reporter.h"

namespace host {
namespace {

using nlohmann::json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpAnswer jsonAnswer(int status, const json& body) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = dump(body);
    return answer;
}

HttpAnswer errorAnswer(int status, const std::string& message) { return jsonAnswer(status, {{"error", message}}); }

std::optional<int> parseIndex(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || number < 0 || number > INT32_MAX) return std::nullopt;
    return static_cast<int>(number);
}

std::optional<double> parseLevel(const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || (value != 0.0 && value != 1.0)) return std::nullopt;
    return value;
}

// Where a reconnecting stream left off: its Last-Event-ID, else ?after=.
uint64_t resumePoint(const HttpRequest& req, uint64_t latest) {
    std::string text = req.lastEventId;
    if (text.empty()) text = req.param("after");
    char* end = nullptr;
    unsigned long long after = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || after > latest) return latest;
    return after;
}

std::string secondsText(std::chrono::milliseconds ms) {
    long long whole = ms.count() / 1000;
    long long tenths = (ms.count() % 1000) / 100;
    return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

}  // namespace

std::string HttpRequest::param(const std::string& name) const {
    auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& names) {
    std::string_view name = hostHeader;
    if (!name.empty() && name.front() == '[') {
        std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        name = name.substr(1, close - 1);
    } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    if (name.empty()) return false;
    for (const std::string& allowed : names)
        if (allowed.size() == name.size() && strncasecmp(allowed.data(), name.data(), name.size()) == 0) return true;
    return false;
}

std::optional<OperateSelections::Selection> OperateSelections::select(int index, const Selection& selection,
                                                                      Clock::time_point now) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::optional<Selection> replaced;
    auto found = selections_.find(index);
    if (found != selections_.end() && found->second.deadline > now) replaced = found->second;
    selections_[index] = selection;
    return replaced;
}

std::optional<OperateSelections::Selection> OperateSelections::take(int index, const std::string& address, double value,
                                                                    Clock::time_point now, std::string& why) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = selections_.find(index);
    if (found == selections_.end()) {
        why = "tag " + std::to_string(index) + " is not selected: select it first";
        return std::nullopt;
    }
    Selection selection = found->second;
    selections_.erase(found);
    if (selection.deadline <= now)
        why = "the select of tag " + std::to_string(index) + " ran out: select it again";
    else if (selection.address != address)
        why = "tag " + std::to_string(index) + " was selected from another address";
    else if (selection.value != value)
        why = "tag " + std::to_string(index) + " was selected for another value";
    else
        return selection;
    return std::nullopt;
}

std::optional<OperateSelections::Selection> OperateSelections::cancel(int index, const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = selections_.find(index);
    if (found == selections_.end() || found->second.address != address) return std::nullopt;
    Selection selection = found->second;
    selections_.erase(found);
    return selection;
}

struct HttpApi::Output {
    int index = 0;
    const TagEntry* tag = nullptr;
    std::shared_ptr<const TagList> list;  // keeps `tag` alive
    double value = 0;
};

HttpApi::HttpApi(Session& session, LiveFeed& feed, const HttpSettings& settings)
    : session_(session), feed_(feed), settings_(settings) {
    hostNames_ = {settings.address, "localhost"};
    hostNames_.insert(hostNames_.end(), settings.hosts.begin(), settings.hosts.end());
}

HttpAnswer HttpApi::answer(const HttpRequest& req) {
    // A name that only resolves here (DNS rebinding) must not reach the API.
    std::vector<std::string> names = hostNames_;
    names.push_back(req.localAddress);
    if (!hostAllowed(req.host, names)) {
        HttpAnswer refused = errorAnswer(421,
                                         "this page answers to the console's own address, localhost or a "
                                         "name given with --http-host, not to '" +
                                             printableRequest(req.host) + "'");
        refused.close = true;
        return refused;
    }
    if (req.method == "POST" && !req.hasLength) {
        HttpAnswer refused = errorAnswer(411, "a POST needs a Content-Length");
        refused.close = true;
        return refused;
    }
    if (req.method == "GET" || req.method == "HEAD") {
        for (const HttpAsset& asset : httpAssets()) {
            if (req.path != asset.path) continue;
            HttpAnswer file;
            file.contentType = std::string(asset.contentType);
            file.body = std::string(asset.body);
            return file;
        }
        auto current = [this](int index, ExternTagData& data) { return session_.driver().readTag(index, &data) == 0; };
        if (req.path == "/api/tags") return jsonAnswer(200, feed_.tags(*session_.tags(), current));
        if (req.path == "/api/state") return stateRoute(req);
        if (req.path == "/api/history") {
            auto index = parseIndex(req.param("tag"));
            if (!index) return errorAnswer(400, "history needs ?tag=N with a tag index");
            return jsonAnswer(200, feed_.history(*index));
        }
        if (req.path == "/api/events") return streamRoute(req);
    } else if (req.method == "POST") {
        if (req.path == "/api/write") return writeRoute(req);
        if (req.path == "/api/select") return selectRoute(req);
        if (req.path == "/api/operate") return operateRoute(req);
        if (req.path == "/api/cancel") return cancelRoute(req);
    }
    return errorAnswer(404, "nothing here");
}

HttpAnswer HttpApi::stateRoute(const HttpRequest&) {
    auto current = [this](int index, ExternTagData& data) { return session_.driver().readTag(index, &data) == 0; };
    json state = feed_.state(*session_.tags(), settings_.writes, current);
    if (settings_.selectBeforeOperate) {
        state["select_before_operate"] = true;
        state["operate_window_ms"] = settings_.operateWindow.count();
    }
    return jsonAnswer(200, state);
}

HttpAnswer HttpApi::streamRoute(const HttpRequest& req) {
    HttpAnswer stream;
    stream.stream = true;
    stream.contentType = "text/event-stream";
    stream.streamAfter = resumePoint(req, feed_.lastSequence());
    return stream;
}

HttpAnswer HttpApi::refuse(const HttpRequest& req, int status, const std::string& reason, bool logInFeed, int index) {
    std::string who = req.from();
    session_.reporter().httpRefused(who, printableRequest(req.method + " " + req.target), status, reason);
    if (logInFeed) {
        WriteEntry entry{who, wallClockMs(), index, "", 0, -1, {}, "refused", std::to_string(status) + " " + reason};
        feed_.write(entry);
    }
    return errorAnswer(status, reason);
}

std::optional<HttpApi::Output> HttpApi::checkOutput(const HttpRequest& req, bool needsValue, HttpAnswer& refusal,
                                                    bool logInFeed) {
    auto now = TokenGuard::Clock::now();
    auto fail = [&](int status, const std::string& reason) {
        auto index = parseIndex(req.param("tag"));
        refusal = refuse(req, status, reason, logInFeed, index.value_or(-1));
        return std::nullopt;
    };
    if (!settings_.writes) return fail(403, "writes are off: the console runs without --http-writes");
    if (auto wait = tokenGuard_.waitFor(req.address, now); wait.count() > 0) {
        // Told once when the slow-down began; every try meanwhile is refused unlogged.
        refusal = errorAnswer(429, "too many wrong tokens from " + req.address + ": wait " + secondsText(wait));
        return std::nullopt;
    }
    if (!sameToken(req.token, settings_.token)) {
        if (tokenGuard_.failed(req.address, now))
            session_.reporter().httpRefused(req.from(), printableRequest(req.method + " " + req.target), 429,
                                            std::to_string(TokenGuard::kFreeTries) + " wrong tokens from " +
                                                req.address +
                                                ": its tokens wait 1 s, twice as long after each wrong one, "
                                                "until a right one (told once)");
        return fail(403, "wrong or missing token");
    }
    tokenGuard_.passed(req.address);
    Output output;
    auto index = parseIndex(req.param("tag"));
    if (!index) return fail(400, "tag must be a tag index");
    output.index = *index;
    if (needsValue) {
        auto value = parseLevel(req.param("value"));
        if (!value) return fail(400, "value must be 0 or 1");
        output.value = *value;
    }
    output.list = session_.tags();
    output.tag = findTag(*output.list, *index);
    if (!output.tag) return fail(400, "there is no tag " + std::to_string(*index));
    if (!output.tag->isOutput()) return fail(400, "tag " + std::to_string(*index) + " is not an output (DO)");
    return output;
}

HttpAnswer HttpApi::drive(const HttpRequest& req, const Output& output, const char* action) {
    std::string who = req.from();
    ExternTagData record{};
    record.value = output.value;
    int result = -1;
    auto write = [&] { result = session_.driver().writeTag(output.index, &record); };
    // The driver's log tells of a gpioset that failed where writeTag's result does not.
    std::vector<std::string> failures;
    if (DriverLogWatch* watch = session_.logWatch())
        failures = watch->failuresDuring(write);
    else
        write();
    int64_t now = wallClockMs();
    session_.reporter().httpWrite(who, output.index, output.tag, output.value, result, failures);
    WriteEntry entry{who, now, output.index, output.tag->name, output.value, result, failures, action, ""};
    feed_.write(entry);
    bool failed = result != 0 || !failures.empty();
    return jsonAnswer(failed ? 500 : 200, {{"tag", output.index},
                                           {"name", output.tag->name},
                                           {"value", output.value},
                                           {"result", result},
                                           {"failed", failed},
                                           {"log", failures},
                                           {"from", who},
                                           {"time", now}});
}

HttpAnswer HttpApi::writeRoute(const HttpRequest& req) {
    HttpAnswer refusal;
    auto output = checkOutput(req, true, refusal, false);
    if (!output) return refusal;
    if (settings_.selectBeforeOperate)
        return refuse(req, 409, "writes go select, then operate: POST /api/select, then /api/operate", true,
                      output->index);
    return drive(req, *output, "");
}

HttpAnswer HttpApi::selectRoute(const HttpRequest& req) {
    HttpAnswer refusal;
    auto output = checkOutput(req, true, refusal, true);
    if (!output) return refusal;
    auto now = OperateSelections::Clock::now();
    auto replaced = selections_.select(output->index, {req.address, output->value, now + settings_.operateWindow}, now);
    std::string who = req.from();
    if (replaced) {
        WriteEntry cancelled{who, wallClockMs(), output->index,   output->tag->name, replaced->value, 0,
                             {},  "cancel",      "selected again"};
        feed_.write(cancelled);
        session_.reporter().httpSelect(who, "cancel", output->index, output->tag, replaced->value, "selected again");
    }
    WriteEntry entry{who, wallClockMs(), output->index, output->tag->name, output->value, 0, {}, "select", ""};
    feed_.write(entry);
    session_.reporter().httpSelect(who, "select", output->index, output->tag, output->value,
                                   "operate within " + secondsText(settings_.operateWindow));
    ExternTagData current{};
    bool known = session_.driver().readTag(output->index, &current) == 0;
    json answer = {{"tag", output->index},
                   {"name", output->tag->name},
                   {"value", output->value},
                   {"operate_within_ms", settings_.operateWindow.count()}};
    if (known) answer["current"] = {{"value", current.value}, {"quality", current.quality}};
    return jsonAnswer(200, answer);
}

HttpAnswer HttpApi::operateRoute(const HttpRequest& req) {
    HttpAnswer refusal;
    auto output = checkOutput(req, true, refusal, true);
    if (!output) return refusal;
    std::string why;
    if (!selections_.take(output->index, req.address, output->value, OperateSelections::Clock::now(), why))
        return refuse(req, 409, why, true, output->index);
    return drive(req, *output, "operate");
}

HttpAnswer HttpApi::cancelRoute(const HttpRequest& req) {
    HttpAnswer refusal;
    auto output = checkOutput(req, false, refusal, true);
    if (!output) return refusal;
    auto cancelled = selections_.cancel(output->index, req.address);
    if (!cancelled) return jsonAnswer(200, {{"tag", output->index}, {"cancelled", false}});
    std::string who = req.from();
    WriteEntry entry{who, wallClockMs(), output->index, output->tag->name, cancelled->value, 0, {}, "cancel", ""};
    feed_.write(entry);
    session_.reporter().httpSelect(who, "cancel", output->index, output->tag, cancelled->value, "");
    return jsonAnswer(200, {{"tag", output->index}, {"cancelled", true}});
}

}  // namespace host
