#include "HttpServer.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "HttpApi.h"

namespace host {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kShownRequestChars = 160;
// The network's threads: a write that runs gpioset on one leaves the other serving.
constexpr int kNetworkThreads = 2;
// Connections beyond the limits are answered 503 by at most this many more,
// each with a short deadline; further ones are closed at once.
constexpr std::size_t kRefusingAtOnce = 32;
constexpr auto kRefusingDeadline = 1s;
// How often a live stream looks for new events, and sends a comment when idle.
constexpr auto kStreamTick = 50ms;
// Answers waiting for slow readers together hold at most this much; beyond it a
// large answer is refused 503 until they have taken theirs or timed out.
constexpr std::size_t kAnswerBudget = 8u << 20;
constexpr auto kStreamIdle = 1s;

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

// A query value that looks like a secret is not shown back, on the console or anywhere.
bool looksLikeToken(std::string_view key, std::string_view value) {
    std::string lower;
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
        lower.find("pass") != std::string::npos || lower.find("key") != std::string::npos)
        return !value.empty();
    std::size_t hex = 0;
    for (char c : value) hex += std::isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
    return hex >= 16;
}

std::string hideTokens(const std::string& text) {
    std::size_t query = text.find('?');
    if (query == std::string::npos) return text;
    std::size_t end = text.find_first_of(" \r\n", query);
    if (end == std::string::npos) end = text.size();
    std::string shown = text.substr(0, query + 1);
    std::string_view rest(text.data() + query + 1, end - query - 1);
    while (true) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && looksLikeToken(pair.substr(0, eq), pair.substr(eq + 1)))
            shown += std::string(pair.substr(0, eq)) + "=(hidden)";
        else
            shown += pair;
        if (amp == std::string_view::npos) break;
        shown += '&';
        rest = rest.substr(amp + 1);
    }
    return shown + text.substr(end);
}

// What the connections share with the server.
struct Shared {
    Shared(HttpApi& api, LiveFeed& feed, const HttpSettings& settings) : api(api), feed(feed), settings(settings) {}
    HttpApi& api;
    LiveFeed& feed;
    const HttpSettings& settings;
    std::mutex mutex;
    std::size_t open = 0;
    std::size_t refusing = 0;
    std::map<std::string, std::size_t> perAddress;
    std::atomic<std::size_t> streams{0};
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> answerBytes{0};  // of answers being sent
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<Shared> shared, std::string address, bool refusing)
        : stream_(std::move(socket)),
          buffer_(shared->settings.maxHeaderBytes + shared->settings.maxRequestBytes),
          shared_(std::move(shared)),
          address_(std::move(address)),
          refusing_(refusing),
          timer_(stream_.get_executor()) {}

    ~Connection() {
        if (streaming_) shared_->streams.fetch_sub(1);
        std::lock_guard<std::mutex> guard(shared_->mutex);
        if (refusing_) {
            --shared_->refusing;
        } else {
            --shared_->open;
            auto found = shared_->perAddress.find(address_);
            if (found != shared_->perAddress.end() && --found->second == 0) shared_->perAddress.erase(found);
        }
    }

    void begin() { readRequest(); }

private:
    std::chrono::seconds timeout() const { return std::chrono::seconds(shared_->settings.timeoutSeconds); }

    void readRequest() {
        if (shared_->stopping.load()) return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_->settings.maxHeaderBytes));
        parser_->body_limit(shared_->settings.maxRequestBytes);
        // One deadline for the whole request, from the first byte to the last, however it trickles in.
        if (refusing_)
            stream_.expires_after(kRefusingDeadline);
        else
            stream_.expires_after(timeout());
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (refusing_) return sendError(503, "too many clients; try again shortly");
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
            return sendError(413, "the request's body is larger than " +
                                      std::to_string(shared_->settings.maxRequestBytes) + " bytes");
        if (ec == http::error::header_limit) {
            // The request line is what went beyond the limit when the parser has none yet and none is
            // complete in the buffer (the parser may have taken complete lines out of it already).
            auto data = buffer_.data();
            std::string_view seen(static_cast<const char*>(data.data()), data.size());
            if (parser_->get().target().empty() && seen.find("\r\n") == std::string_view::npos)
                return sendError(414, "the request line is longer than " +
                                          std::to_string(shared_->settings.maxHeaderBytes) + " bytes");
            return sendError(400, "the request's headers are larger than " +
                                      std::to_string(shared_->settings.maxHeaderBytes) + " bytes");
        }
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return sendError(400, "this is not an HTTP request the page understands");
        if (ec) return close();  // gone, timed out or cut short: nobody to answer
        answer(parser_->get());
    }

    void answer(const http::request<http::string_body>& message) {
        HttpRequest req;
        req.method = std::string(message.method_string());
        req.target = std::string(message.target());
        std::size_t query = req.target.find('?');
        req.path = req.target.substr(0, query);
        if (query != std::string::npos) {
            httplib::Params params;
            httplib::detail::parse_query_text(req.target.substr(query + 1), params);
            req.params.insert(params.begin(), params.end());
        }
        req.host = std::string(message[http::field::host]);
        req.token = std::string(message["X-Dido-Token"]);
        req.lastEventId = std::string(message["Last-Event-ID"]);
        req.hasLength = message.find(http::field::content_length) != message.end() || message.chunked();
        beast::error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        auto local = stream_.socket().local_endpoint(ec);
        if (ec) return close();
        req.address = address_;
        req.clientPort = remote.port();
        // A dual-stack socket shows an IPv4 client's side as ::ffff:a.b.c.d; the browser's Host says a.b.c.d.
        auto reached = local.address();
        if (reached.is_v6() && reached.to_v6().is_v4_mapped())
            reached = net::ip::make_address_v4(net::ip::v4_mapped, reached.to_v6());
        req.localAddress = reached.to_string();
        version_ = message.version();
        keepAlive_ = message.keep_alive();
        head_ = message.method() == http::verb::head;

        HttpAnswer out;
        try {
            out = shared_->api.answer(req);
        } catch (const std::exception&) {
            out.status = 500;
            out.body = R"({"error":"the console could not answer this request"})";
        }
        if (out.stream) return beginStream(out);
        send(out);
    }

    template <typename Message>
    void addHeaders(Message& res) {
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    }

    void send(const HttpAnswer& given) {
        const HttpAnswer* chosen = &given;
        HttpAnswer busy;
        std::size_t bytes = given.body.size();
        if (shared_->answerBytes.fetch_add(bytes) + bytes > kAnswerBudget && bytes > 4096) {
            shared_->answerBytes.fetch_sub(bytes);
            busy.status = 503;
            busy.body = R"({"error":"the console is busy sending to slow clients; try again shortly"})";
            busy.close = true;
            bytes = busy.body.size();
            shared_->answerBytes.fetch_add(bytes);
            chosen = &busy;
        }
        const HttpAnswer& out = *chosen;
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(out.status),
                                                                       version_ ? version_ : 11);
        addHeaders(*res);
        res->set(http::field::content_type, out.contentType);
        res->body() = out.body;
        bool keep = keepAlive_ && !out.close && !shared_->stopping.load();
        res->keep_alive(keep);
        res->prepare_payload();
        if (head_) res->body().clear();
        stream_.expires_after(timeout());
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, keep, bytes](beast::error_code ec, std::size_t) {
                              self->shared_->answerBytes.fetch_sub(bytes);
                              if (ec || !keep) return self->close();
                              self->readRequest();
                          });
    }

    void sendError(int status, const std::string& message) {
        HttpAnswer out;
        out.status = status;
        out.body = nlohmann::json({{"error", message}}).dump();
        out.close = true;
        keepAlive_ = false;
        send(out);
    }

    void beginStream(const HttpAnswer& out) {
        if (shared_->streams.fetch_add(1) >= shared_->settings.maxStreams) {
            shared_->streams.fetch_sub(1);
            HttpAnswer refused;
            refused.status = 503;
            refused.body = nlohmann::json({{"error", "too many live streams open; close another page first"},
                                           {"streams", shared_->settings.maxStreams}})
                               .dump();
            return send(refused);
        }
        streaming_ = true;
        after_ = out.streamAfter;
        streamHead_.emplace(http::status::ok, version_ ? version_ : 11);
        addHeaders(*streamHead_);
        streamHead_->set(http::field::content_type, out.contentType);
        streamHead_->chunked(true);
        serializer_.emplace(*streamHead_);
        stream_.expires_after(timeout());
        http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->lastSent_ = std::chrono::steady_clock::now();
            self->waitForEvents();
        });
    }

    void waitForEvents() {
        timer_.expires_after(kStreamTick);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->shared_->stopping.load()) return self->close();
            self->sendEvents();
        });
    }

    void sendEvents() {
        LiveFeed::Batch batch = shared_->feed.waitAfter(after_, 0ms);
        bool idle = batch.events.empty() && !batch.resync;
        if (idle && std::chrono::steady_clock::now() - lastSent_ < kStreamIdle) return waitForEvents();
        after_ = batch.last;
        chunk_ = streamChunk(batch);
        // A client that does not take what it is sent within the time-out is let go.
        stream_.expires_after(timeout());
        net::async_write(stream_, http::make_chunk(net::buffer(chunk_)),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->lastSent_ = std::chrono::steady_clock::now();
                             self->waitForEvents();
                         });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<Shared> shared_;
    std::string address_;
    bool refusing_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool head_ = false;
    // The live stream.
    bool streaming_ = false;
    uint64_t after_ = 0;
    net::steady_timer timer_;
    std::chrono::steady_clock::time_point lastSent_;
    std::string chunk_;
    std::optional<http::response<http::empty_body>> streamHead_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
};

}  // namespace

std::string printableRequest(const std::string& text) {
    std::string shown;
    std::string hidden = hideTokens(text);
    for (char c : hidden.substr(0, kShownRequestChars)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (hidden.size() > kShownRequestChars) shown += "...";
    return shown;
}

struct HttpServer::Network {
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::shared_ptr<Shared> shared;
    std::vector<std::thread> threads;

    void accept() {
        acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || shared->stopping.load()) return;
            if (!ec) admit(std::move(socket));
            accept();
        });
    }

    void admit(tcp::socket socket) {
        beast::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (ec) return;
        std::string address = remote.address().to_string();
        bool refusing = false;
        {
            std::lock_guard<std::mutex> guard(shared->mutex);
            std::size_t& fromHere = shared->perAddress[address];
            if (shared->open < shared->settings.maxClients && fromHere < shared->settings.maxPerAddress) {
                ++shared->open;
                ++fromHere;
            } else {
                if (fromHere == 0) shared->perAddress.erase(address);
                if (shared->refusing >= kRefusingAtOnce) return;  // closed unanswered
                ++shared->refusing;
                refusing = true;
            }
        }
        std::make_shared<Connection>(std::move(socket), shared, std::move(address), refusing)->begin();
    }
};

HttpServer::HttpServer(Session& session, LiveFeed& feed, HttpSettings settings)
    : feed_(feed), settings_(std::move(settings)), api_(std::make_unique<HttpApi>(session, feed, settings_)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::begin(std::string& error) {
    auto network = std::make_unique<Network>();
    network->shared = std::make_shared<Shared>(*api_, feed_, settings_);
    std::string where = settings_.address + ":" + std::to_string(settings_.port);
    beast::error_code ec;
    // Only numeric addresses: binding must never look a name up on the network.
    auto address = net::ip::make_address(settings_.address == "localhost" ? "127.0.0.1" : settings_.address, ec);
    if (ec) {
        error = "cannot serve the page on " + where + ": '" + settings_.address + "' is not an IP address";
        return false;
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(settings_.port));
    tcp::acceptor& acceptor = network->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor.local_endpoint(ec).port();
    if (ec) {
        error = "cannot serve the page on " + where + ": " + ec.message();
        return false;
    }
    network_ = std::move(network);
    network_->accept();
    for (int i = 0; i < kNetworkThreads; ++i) network_->threads.emplace_back([this] { network_->io.run(); });
    return true;
}

void HttpServer::stop() {
    if (!network_) return;
    network_->shared->stopping.store(true);
    feed_.close();
    network_->io.stop();
    for (std::thread& thread : network_->threads) thread.join();
    // Destroying the io_context destroys every connection with it, closing its socket.
    network_.reset();
}

}  // namespace host
