// The live I/O page's web server. It runs on threads of its own; what it does
// with the driver is what a runtime thread may do: readTag and writeTag.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "HttpLiveFeed.h"
#include "Session.h"

namespace httplib {
class Server;
}

namespace host {

struct HttpSettings {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: any free port
    bool writes = false;
    std::string token;  // what a write's X-Dido-Token must be
    // The guards against slow, malformed or too many clients.
    std::size_t maxRequestBytes = 4096;
    int timeoutSeconds = 5;
    std::size_t maxClients = 24;  // connections served at once; one more is refused
    std::size_t maxStreams = 8;   // live event streams among them
};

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
    void routes();

    Session& session_;
    LiveFeed& feed_;
    HttpSettings settings_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    std::thread thread_;
    struct Streams;
    std::shared_ptr<Streams> streams_;
};

// The request as the console shows it: printable characters only, cut short.
std::string printableRequest(const std::string& text);

}  // namespace host
