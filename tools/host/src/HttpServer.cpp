/*
 * Serves the live page over HTTP: fixed assets, JSON snapshots, an event stream and a write call.
 * begin() binds on the caller's thread and then listens on a thread of its own, which hands
 * connections to the workers of ClientLimitQueue. Snapshots and streams come from LiveFeed, while
 * a write goes to the driver through the session and returns to the pages as a feed event. An open
 * stream occupies a worker for as long as it lasts, so streams have a limit of their own. stop()
 * has to end the streams before it can join the listening thread.
 */
#include "HttpServer.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>

#include "HttpAssets.h"
#include "HttpToken.h"
#include "Reporter.h"

namespace host {
namespace {

using nlohmann::json;

constexpr auto kStreamWait = std::chrono::milliseconds(1000);
constexpr std::size_t kShownRequestChars = 160;

// Set on the accepting thread while it answers a connection beyond the limit.
thread_local bool tRefusing = false;

// Serves at most `limit` connections at once, each on a worker of its own. A
// connection beyond that is answered "503" on the accepting thread itself,
// which meanwhile leaves further clients waiting in the kernel's queue: the
// server never holds more than the limit plus one.
class ClientLimitQueue : public httplib::TaskQueue {
public:
    explicit ClientLimitQueue(std::size_t limit) : limit_(limit) {
        for (std::size_t i = 0; i < limit; ++i) workers_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // A job leaves jobs_ and enters busy_ under one lock, so it is counted once at any
            // moment. With a limit of 2, one running and one queued connection are enough to
            // refuse the third.
            if (busy_ + jobs_.size() < limit_) {
                jobs_.push_back(std::move(job));
                ready_.notify_one();
                return;
            }
        }
        tRefusing = true;
        // Run outside the lock, so workers can go on while the refusal is sent. The pre-routing
        // handler sees tRefusing because the connection is handled on this same thread.
        job();
        tRefusing = false;
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Set under the mutex, or a worker that has just found nothing to do could fall asleep
            // after the notify and leave the join waiting.
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                // Queued connections are still served (and so closed) before the end.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
            }
            job();
            std::lock_guard<std::mutex> guard(mutex_);
            // The place is freed when the whole connection is done, not after one request, so a
            // kept-alive client goes on counting.
            --busy_;
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, {{"error", message}});
}

// The number must run to the end of the text: "12" passes, "12x" and "" do not. errno is cleared
// first because strtol leaves an old value there on success, and a stale ERANGE would reject a
// good number.
std::optional<int> parseIndex(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || number < 0 || number > INT32_MAX) return std::nullopt;
    return static_cast<int>(number);
}

// Compares the number, not the spelling, so "1" and "1.0" both pass; NaN equals neither level and
// is refused.
std::optional<double> parseLevel(const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || (value != 0.0 && value != 1.0)) return std::nullopt;
    return value;
}

std::string clientOf(const httplib::Request& req) { return req.remote_addr + ":" + std::to_string(req.remote_port); }

// Where a reconnecting stream left off: its Last-Event-ID, else ?after=.
uint64_t resumePoint(const httplib::Request& req, uint64_t latest) {
    std::string text = req.get_header_value("Last-Event-ID");
    if (text.empty()) text = req.get_param_value("after");
    char* end = nullptr;
    unsigned long long after = std::strtoull(text.c_str(), &end, 10);
    // A number ahead of the feed, such as 900 from an earlier run when this one is at 12, starts
    // at 12. "-1" ends up here too, as strtoull wraps it to a huge value.
    if (text.empty() || *end != '\0' || after > latest) return latest;
    return after;
}

// Events 5, 6 and 7 go out as three data lines with "id: 7" before the third. A client cut off
// earlier in the chunk keeps its old id and gets the batch again rather than losing part of it.
// One data line per event is enough, since compact JSON holds no raw line breaks.
std::string streamChunk(const LiveFeed::Batch& batch) {
    if (batch.resync) return "event: resync\ndata: {}\n\n";
    if (batch.events.empty()) return ": idle\n\n";  // a write that finds a client gone
    std::string chunk;
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        // The last event's id is where a reconnect resumes.
        if (i + 1 == batch.events.size()) chunk += "id: " + std::to_string(batch.last) + "\n";
        chunk += "data: " + batch.events[i] + "\n\n";
    }
    return chunk;
}

}  // namespace

// Makes client text fit for one log line: line breaks, other control characters and non-ASCII
// bytes become '?', and 200 characters are cut to 160 plus "...".
std::string printableRequest(const std::string& text) {
    std::string shown;
    for (char c : text.substr(0, kShownRequestChars)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > kShownRequestChars) shown += "...";
    return shown;
}

struct HttpServer::Streams {
    std::atomic<std::size_t> open{0};
    std::atomic<bool> stopping{false};
};

namespace {

// One open event stream, counted while it lives.
class StreamSlot {
public:
    // Takes over a count the caller has already added; the destructor gives it back. A copy would
    // give it back twice, so a stream's provider, which must be copyable, shares one slot through
    // a shared_ptr.
    explicit StreamSlot(std::atomic<std::size_t>& open) : open_(open) {}
    ~StreamSlot() { open_.fetch_sub(1); }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

private:
    std::atomic<std::size_t>& open_;
};

}  // namespace

HttpServer::HttpServer(Session& session, LiveFeed& feed, HttpSettings settings)
    : session_(session),
      feed_(feed),
      settings_(std::move(settings)),
      server_(std::make_unique<httplib::Server>()),
      streams_(std::make_shared<Streams>()) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::begin(std::string& error) {
    std::size_t clients = settings_.maxClients;
    // httplib asks for the queue when listening starts and deletes it itself.
    server_->new_task_queue = [clients] { return new ClientLimitQueue(clients); };
    server_->set_payload_max_length(settings_.maxRequestBytes);
    server_->set_read_timeout(settings_.timeoutSeconds, 0);
    server_->set_write_timeout(settings_.timeoutSeconds, 0);
    server_->set_keep_alive_timeout(settings_.timeoutSeconds);
    server_->set_default_headers({{"Cache-Control", "no-store"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"}});
    routes();
    // Binding here, before the thread starts, lets begin() report a port already in use. Port 0
    // leaves the choice to the system, and port_ then holds what was chosen.
    bool bound = settings_.port == 0 ? (port_ = server_->bind_to_any_port(settings_.address)) > 0
                                     : server_->bind_to_port(settings_.address, settings_.port);
    if (!bound) {
        error = "cannot serve the page on " + settings_.address + ":" + std::to_string(settings_.port) + ": " +
                std::strerror(errno);
        return false;
    }
    if (settings_.port != 0) port_ = settings_.port;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void HttpServer::stop() {
    if (!thread_.joinable()) return;
    // The flag comes before close(): a closed feed no longer waits, so a stream that woke without
    // seeing the flag would spin. The join below also waits for the workers, so no handler is
    // running once stop() has returned.
    streams_->stopping.store(true);
    feed_.close();
    server_->stop();
    thread_.join();
}

void HttpServer::routes() {
    server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (!tRefusing) return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("Connection", "close");
        sendError(res, 503, "too many clients; try again shortly");
        return httplib::Server::HandlerResponse::Handled;
    });
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendError(res, 500, "the console could not answer this request");
    });

    for (const HttpAsset& asset : httpAssets()) {
        // The handler keeps a reference, so the table behind httpAssets() must live as long as the
        // server.
        server_->Get(std::string(asset.path), [&asset](const httplib::Request&, httplib::Response& res) {
            res.set_content(asset.body.data(), asset.body.size(), std::string(asset.contentType).c_str());
        });
    }

    auto current = [this](int index, ExternTagData& data) { return session_.driver().readTag(index, &data) == 0; };

    server_->Get("/api/tags", [this, current](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, feed_.tags(*session_.tags(), current));
    });

    server_->Get("/api/state", [this, current](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, feed_.state(*session_.tags(), settings_.writes, current));
    });

    server_->Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
        auto index = parseIndex(req.get_param_value("tag"));
        if (!index) return sendError(res, 400, "history needs ?tag=N with a tag index");
        sendJson(res, 200, feed_.history(*index));
    });

    server_->Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
        auto streams = streams_;
        // Adds first and checks the count from before: with a limit of 4, the fifth stream sees 4
        // and takes its one back. Checking first would let two requests share the last place.
        if (streams->open.fetch_add(1) >= settings_.maxStreams) {
            streams->open.fetch_sub(1);
            return sendError(res, 503, "too many live streams open; close another page first");
        }
        auto slot = std::make_shared<StreamSlot>(streams->open);
        uint64_t after = resumePoint(req, feed_.lastSequence());
        // httplib calls the provider repeatedly until it returns false, so `after` carries the
        // position from one call to the next. Waiting at most kStreamWait makes a quiet stream
        // write regularly, and a failed write ends it and frees its slot.
        res.set_chunked_content_provider("text/event-stream",
                                         [this, streams, slot, after](std::size_t, httplib::DataSink& sink) mutable {
                                             if (streams->stopping.load()) return false;
                                             LiveFeed::Batch batch = feed_.waitAfter(after, kStreamWait);
                                             if (streams->stopping.load()) return false;
                                             after = batch.last;
                                             std::string chunk = streamChunk(batch);
                                             return sink.write(chunk.data(), chunk.size());
                                         });
    });

    server_->Post("/api/write", [this](const httplib::Request& req, httplib::Response& res) {
        std::string who = clientOf(req);
        auto refuse = [&](int status, const std::string& reason) {
            session_.reporter().httpRefused(who, printableRequest(req.method + " " + req.target), status, reason);
            sendError(res, status, reason);
        };
        // Checks run from permission to arguments, so a caller without the token learns nothing
        // about which tags exist.
        if (!settings_.writes) return refuse(403, "writes are off: the console runs without --http-writes");
        if (!sameToken(req.get_header_value("X-Dido-Token"), settings_.token))
            return refuse(403, "wrong or missing token");
        auto index = parseIndex(req.get_param_value("tag"));
        if (!index) return refuse(400, "tag must be a tag index");
        auto value = parseLevel(req.get_param_value("value"));
        if (!value) return refuse(400, "value must be 0 or 1");
        // Holding the list keeps `tag` valid to the end of the handler, even if the session moves
        // to another list meanwhile.
        auto tags = session_.tags();
        const TagEntry* tag = findTag(*tags, *index);
        if (!tag) return refuse(400, "there is no tag " + std::to_string(*index));
        if (!tag->isOutput()) return refuse(400, "tag " + std::to_string(*index) + " is not an output (DO)");

        ExternTagData record{};
        record.value = *value;
        int result = -1;
        auto write = [&] { result = session_.driver().writeTag(*index, &record); };
        // The driver's log tells of a gpioset that failed where writeTag's result does not.
        std::vector<std::string> failures;
        if (DriverLogWatch* watch = session_.logWatch())
            failures = watch->failuresDuring(write);
        else
            write();
        int64_t now = wallClockMs();
        session_.reporter().httpWrite(who, *index, tag, *value, result, failures);
        feed_.write({who, now, *index, tag->name, *value, result, failures});
        // A result of 0 with failure lines in the log still counts as failed and answers 500, with
        // the same full body so that the page can show why.
        bool failed = result != 0 || !failures.empty();
        sendJson(res, failed ? 500 : 200,
                 {{"tag", *index},
                  {"name", tag->name},
                  {"value", *value},
                  {"result", result},
                  {"failed", failed},
                  {"log", failures},
                  {"from", who},
                  {"time", now}});
    });
}

}  // namespace host
