// What the live page's server answers: its files and its API. The transport
// (HttpServer) hands each whole, bounded request here and sends the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HttpLiveFeed.h"
#include "HttpServer.h"
#include "HttpToken.h"
#include "Session.h"

namespace host {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent, with the query
    std::string path;    // without it
    std::multimap<std::string, std::string> params;
    std::string host;         // the Host header
    std::string token;        // the X-Dido-Token header
    std::string lastEventId;  // the Last-Event-ID header
    bool hasLength = false;   // Content-Length or a chunked body
    std::string address;      // the client's address
    int clientPort = 0;
    std::string localAddress;  // the address the client reached

    std::string param(const std::string& name) const;
    std::string from() const { return address + ":" + std::to_string(clientPort); }
};

struct HttpAnswer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool close = false;  // close the connection after the answer
    // The live event stream: the transport keeps the connection and sends the
    // feed's events after `streamAfter`.
    bool stream = false;
    uint64_t streamAfter = 0;
};

// Whether `hostHeader` ("name", "name:port", "[v6]:port") names one of `names`.
bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& names);

// The outputs selected for an operate: one selection per tag, from one client
// address, for one value, until its deadline.
class OperateSelections {
public:
    using Clock = std::chrono::steady_clock;
    struct Selection {
        std::string address;
        double value = 0;
        Clock::time_point deadline;
    };
    // Selects `index`; returns the selection it replaces, if one was live.
    std::optional<Selection> select(int index, const Selection& selection, Clock::time_point now);
    // Takes the selection of `index` if it matches and is live; nullopt with
    // `why` set otherwise. A wrong operate ends the selection too.
    std::optional<Selection> take(int index, const std::string& address, double value, Clock::time_point now,
                                  std::string& why);
    // Drops the selection of `index` by `address`, if there was one.
    std::optional<Selection> cancel(int index, const std::string& address);

private:
    std::mutex mutex_;
    std::map<int, Selection> selections_;
};

class HttpApi {
public:
    HttpApi(Session& session, LiveFeed& feed, const HttpSettings& settings);
    HttpAnswer answer(const HttpRequest& req);

private:
    HttpAnswer stateRoute(const HttpRequest& req);
    HttpAnswer streamRoute(const HttpRequest& req);
    HttpAnswer writeRoute(const HttpRequest& req);
    HttpAnswer selectRoute(const HttpRequest& req);
    HttpAnswer operateRoute(const HttpRequest& req);
    HttpAnswer cancelRoute(const HttpRequest& req);

    struct Output;
    // The checks every write-like request passes: writes on, the token, an output tag
    // and a level. nullopt with `refusal` filled when one fails.
    std::optional<Output> checkOutput(const HttpRequest& req, bool needsValue, HttpAnswer& refusal, bool logInFeed);
    HttpAnswer refuse(const HttpRequest& req, int status, const std::string& reason, bool logInFeed, int index = -1);
    HttpAnswer drive(const HttpRequest& req, const Output& output, const char* action);

    Session& session_;
    LiveFeed& feed_;
    const HttpSettings& settings_;
    std::vector<std::string> hostNames_;
    TokenGuard tokenGuard_;
    OperateSelections selections_;
};

}  // namespace host
