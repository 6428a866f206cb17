// The live I/O page as one piece: the feed it shows, what the driver's log
// tells it about cards, and the server. Only built with --http.
#pragma once

#include <memory>
#include <string>

#include "HttpLiveFeed.h"
#include "HttpServer.h"
#include "Options.h"
#include "Session.h"

namespace host {

class HttpFrontEnd {
public:
    // Listens to the session's records and the driver's log and starts serving;
    // null with `error` set when it cannot.
    static std::unique_ptr<HttpFrontEnd> start(const Options& options, Session& session, std::string& error);
    ~HttpFrontEnd();

    // Ends the server; call before the driver goes.
    void stopServing();
    // Stops listening to the driver's log; call once the driver is gone.
    void finish();

private:
    HttpFrontEnd() = default;

    LiveFeed feed_;
    std::shared_ptr<const TagList> shownList_;  // the poller's thread alone uses it
    DriverLogWatch* logWatch_ = nullptr;
    std::unique_ptr<HttpServer> server_;
};

// Whether only this machine can reach `address` (127.0.0.0/8, ::1, localhost).
bool isLoopbackAddress(const std::string& address);

// The default and chatter quality bits of a configuration, as the driver's loader resolved them.
QualityBits qualityBitsOf(const TagList& list);

}  // namespace host
