#include "HttpFrontEnd.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "HttpCardLog.h"
#include "HttpToken.h"
#include "Reporter.h"

namespace host {
QualityBits qualityBitsOf(const TagList& list) {
    return QualityBits{list.notReadQuality, list.chatterQuality, list.clockQuality,
                       list.feedbackConfigured ? list.feedbackQuality : uint8_t{0}, list.countLostQuality};
}

namespace {

// Card lines of the driver's log, into the feed.
void takeCardLine(LiveFeed& feed, const std::string& line) {
    CardLogLine card = parseCardLogLine(line);
    switch (card.kind) {
        case CardLogLine::Kind::Removed: feed.cardRemoved(card.bus, card.id, wallClockMs()); break;
        case CardLogLine::Kind::Recovered: feed.cardRecovered(card.bus, card.id, wallClockMs()); break;
        case CardLogLine::Kind::Probes:
        case CardLogLine::Kind::Requested:
            feed.cardProbes(card.bus, card.id, card.healthy, card.failCount, wallClockMs());
            break;
        case CardLogLine::Kind::Mode:
        case CardLogLine::Kind::None: break;
    }
    if (!card.mode.empty()) feed.cardMode(card.bus, card.id, card.mode);
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return address == "localhost";
}

HttpFrontEnd::~HttpFrontEnd() {
    stopServing();
    finish();
}

std::unique_ptr<HttpFrontEnd> HttpFrontEnd::start(const Options& options, Session& session, std::string& error) {
    HttpSettings settings;
    settings.address = options.httpAddress;
    settings.port = options.httpPort;
    settings.writes = options.httpWrites;
    settings.hosts = options.httpHosts;
    settings.selectBeforeOperate = options.selectBeforeOperate;
    settings.operateWindow = options.operateWindow;
    bool printToken = false;
    if (!options.tokenFile.empty()) {
        auto token = readTokenFile(options.tokenFile, error);
        if (!token) return nullptr;
        settings.token = *token;
    } else {
        auto token = randomToken();
        if (!token) {
            error = std::string("cannot make a write token: ") + std::strerror(errno);
            return nullptr;
        }
        settings.token = *token;
        printToken = true;
    }

    std::unique_ptr<HttpFrontEnd> front(new HttpFrontEnd());
    front->feed_.setQualityBits(qualityBitsOf(*session.tags()));
    front->server_ = std::make_unique<HttpServer>(session, front->feed_, settings);
    if (!front->server_->begin(error)) return nullptr;
    std::string host =
        settings.address.find(':') != std::string::npos ? "[" + settings.address + "]" : settings.address;
    std::string url = "http://" + host + ":" + std::to_string(front->server_->port()) + "/";
    HttpFrontEnd* self = front.get();
    if ((self->logWatch_ = session.logWatch()))
        self->logWatch_->setLineListener([self](const std::string& line) { takeCardLine(self->feed_, line); });
    self->shownList_ = session.tags();
    session.setRecordListener([self, &session](int index, const TagEntry* tag, const ExternTagData& record) {
        std::shared_ptr<const TagList> list = session.tags();
        if (list != self->shownList_) {
            self->shownList_ = list;
            self->feed_.restart(qualityBitsOf(*list));
        }
        self->feed_.record(index, tag, record);
    });
    // The token is shown only where it is of use: with writes on and no file holding it.
    session.reporter().httpServing(url, settings.writes, settings.writes && printToken ? settings.token : "");
    if (settings.writes && !isLoopbackAddress(settings.address))
        session.reporter().warning("the page serves " + settings.address +
                                   " with writes on: the token crosses the network in clear; put the page "
                                   "behind a TLS proxy (tools/host/README.md)");
    return front;
}

void HttpFrontEnd::stopServing() {
    if (server_) server_->stop();
}

void HttpFrontEnd::finish() {
    if (logWatch_) logWatch_->setLineListener(nullptr);
    logWatch_ = nullptr;
}

}  // namespace host
