// The live I/O page's web server. It runs on threads of its own; what it does
// with the driver is what a runtime thread may do: readTag and writeTag.
//
// Every connection is bounded: its request line and headers, its body and the
// time the whole request may take, so that no client, however slow or large
// what it sends, holds more than a few KiB or any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "HttpLiveFeed.h"
#include "Session.h"

namespace host {

struct HttpSettings {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: any free port
    bool writes = false;
    std::string token;  // what a write's X-Dido-Token must be
    // Names besides the bound address and localhost that a request's Host may give.
    std::vector<std::string> hosts;
    // Page writes go select, then operate within the window; /api/write is refused.
    bool selectBeforeOperate = false;
    std::chrono::milliseconds operateWindow{10000};
    // The guards against slow, malformed, oversized or too many clients.
    std::size_t maxRequestBytes = 4096;  // a request's body
    std::size_t maxHeaderBytes = 16384;  // its request line and headers
    int timeoutSeconds = 5;              // for a whole request, and for each answer to be taken
    std::size_t maxClients = 200;        // connections at once; one more is answered 503
    std::size_t maxPerAddress = 16;      // of them from one client address
    std::size_t maxStreams = 8;          // live event streams among them
};

class HttpApi;

class HttpServer {
public:
    HttpServer(Session& session, LiveFeed& feed, HttpSettings settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; false with `error` set when it cannot bind.
    bool begin(std::string& error);
    int port() const { return port_; }
    // Ends every stream and connection and joins the server's threads.
    void stop();

private:
    struct Network;
    LiveFeed& feed_;
    HttpSettings settings_;
    std::unique_ptr<HttpApi> api_;
    std::unique_ptr<Network> network_;
    int port_ = -1;
};

// The request as the console shows it: printable characters only, cut short.
std::string printableRequest(const std::string& text);

}  // namespace host
