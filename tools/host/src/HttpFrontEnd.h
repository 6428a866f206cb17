// The live I/O page as one piece: the feed it shows, the tap on the driver's
// log that tells it about cards, and the server. Only built with --http.
#pragma once

#include <memory>
#include <string>

#include "HttpLiveFeed.h"
#include "HttpLogTap.h"
#include "HttpServer.h"
#include "Options.h"
#include "Session.h"

namespace host {

class HttpFrontEnd {
public:
    // Taps the log, listens to the session's records and starts serving;
    // null with `error` set when it cannot.
    static std::unique_ptr<HttpFrontEnd> start(const Options& options, Session& session, std::string& error);
    ~HttpFrontEnd();

    // Ends the server; call before the driver goes.
    void stopServing();
    // Gives standard error back; call once the driver is gone.
    void finish();

private:
    HttpFrontEnd();

    LiveFeed feed_;
    std::shared_ptr<const TagList> shownList_;  // the poller's thread alone uses it
    LogTap tap_;
    std::unique_ptr<HttpServer> server_;
};

// The default and chatter quality bits that the configuration at `path` sets.
QualityBits readQualityBits(const std::string& path);

}  // namespace host
