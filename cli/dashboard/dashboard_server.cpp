#include "dashboard/dashboard_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "command_error.h"
#include "dashboard/dashboard_board.h"
#include "dashboard/dashboard_page.h"
#include "os/process.h"

namespace comflash::tool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t max_connections = 32;                      // a kiosk or two and a few curious colleagues
constexpr auto request_time = std::chrono::seconds(30);     // a slow client cannot hold a connection
constexpr auto keep_alive_time = std::chrono::seconds(15);  // a stream's comment line finds a gone client
constexpr auto linger_time = std::chrono::seconds(2);

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The address of a page, "[::1]:8080" or "127.0.0.1:8080".
std::string authority(const asio::ip::address& address, uint16_t port) {
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(port);
}

bool is_loopback(const asio::ip::address& address) { return address.is_loopback(); }

}  // namespace

bool parse_listen_address(const std::string& text, ListenAddress& address, std::string& error) {
    std::string host = address.host, port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) {
        error = "'" + text + "': '" + host + "' is not an IP address (give [ADDRESS:]PORT, e.g. 8080 or 0.0.0.0:8080)";
        return false;
    }
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
        std::stoul(port) > 65535) {
        error = "'" + text + "': the port must be a number from 0 to 65535";
        return false;
    }
    address.host = host;
    address.port = uint16_t(std::stoul(port));
    return true;
}

struct DashboardServer::Impl {
    class Session;

    explicit Impl(DashboardBoard& b) : board(b), acceptor(io), timer(io) {}

    // Whether a request's Host names this server: an IP literal of the
    // address listened on (any literal when listening on every address),
    // "localhost" on loopback, the machine's name elsewhere. A page served
    // under any other name is a rebound DNS name of somebody else's site.
    bool host_allowed(const std::string& header) const {
        std::string name = lower(header), port;
        if (!name.empty() && name.front() == '[') {
            const size_t end = name.find(']');
            if (end == std::string::npos) return false;
            port = name.size() > end + 1 && name[end + 1] == ':' ? name.substr(end + 2) : "";
            name = name.substr(1, end - 1);
        } else if (const size_t colon = name.rfind(':'); colon != std::string::npos) {
            port = name.substr(colon + 1);
            name = name.substr(0, colon);
        }
        if ((port.empty() ? std::string("80") : port) != std::to_string(listening.port())) return false;
        const asio::ip::address bound = listening.address();
        boost::system::error_code ec;
        const asio::ip::address named = asio::ip::make_address(name, ec);
        if (!ec) return bound.is_unspecified() || named == bound || (is_loopback(named) && is_loopback(bound));
        if (name == "localhost") return bound.is_unspecified() || is_loopback(bound);
        return !is_loopback(bound) && name == lower(os::host_name());
    }

    void accept();
    void stream_ended();
    void wake_streams();

    DashboardBoard& board;
    // On the server's thread only; declared before io, whose end destroys
    // the sessions it still holds, and they count themselves out here.
    size_t connections = 0;
    bool closing = false;
    bool finished = false;  // the thread has ended
    std::vector<std::weak_ptr<Session>> streams;
    asio::io_context io{1};
    tcp::acceptor acceptor;
    tcp::endpoint listening;
    asio::steady_timer timer;  // the linger at the end
    std::thread thread;
};

class DashboardServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    Session(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)), pulse_(server.io) {
        ++server_.connections;
    }
    ~Session() {
        --server_.connections;
        if (streaming_) server_.stream_ended();
    }

    void read() {
        request_ = {};
        stream_.expires_after(request_time);
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (!ec) self->answer();
        });
    }

    // Writes the events not yet sent; after the station's end and the last
    // event, the stream stays open until the page closes it or the linger ends.
    void flush() {
        if (!streaming_ || writing_) return;
        uint64_t first = sequence_;
        const std::vector<std::string> lines = server_.board.events_from(first);
        sequence_ = first + lines.size();
        if (lines.empty()) return;
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) {
            text += "id: " + std::to_string(first + i) + "\ndata: " + lines[i] + "\n\n";
        }
        send_stream_text(std::move(text));
    }

private:
    void answer() {
        const std::string target(request_.target());
        const std::string path = target.substr(0, target.find('?'));
        if (request_.method() != http::verb::get) {
            return reply(http::status::method_not_allowed, "text/plain", "The dashboard is read-only: GET only.\n");
        }
        if (!server_.host_allowed(std::string(request_[http::field::host]))) {
            return reply(http::status::misdirected_request, "text/plain",
                         "This dashboard answers only under its own address: open " +
                             authority(server_.listening.address(), server_.listening.port()) + ".\n");
        }
        if (path == "/status") return reply(http::status::ok, "application/json", server_.board.status_json());
        if (path == "/events") return start_stream(target);
        for (const PageFile& file : dashboard_page_files()) {
            if (path == file.path)
                return reply(http::status::ok, std::string(file.content_type), std::string(file.body));
        }
        reply(http::status::not_found, "text/plain", "Not here: the dashboard serves /, /status and /events.\n");
    }

    void reply(http::status status, const std::string& type, std::string body) {
        auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("Content-Security-Policy",
                      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                      "img-src 'self'; frame-ancestors 'none'");
        response->body() = std::move(body);
        response->keep_alive(request_.keep_alive() && !server_.closing && status == http::status::ok);
        response->prepare_payload();
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
            if (ec || !response->keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->read();
        });
    }

    // The stream starts with the events after the one the page saw last
    // (Last-Event-ID, sent on a reconnect), or ?from=N, or with what comes next.
    void start_stream(const std::string& target) {
        sequence_ = server_.board.next_sequence();
        const std::string last(request_["Last-Event-ID"]);
        const size_t from = target.find("?from=");
        try {
            if (!last.empty()) sequence_ = std::stoull(last) + 1;
            else if (from != std::string::npos) sequence_ = std::stoull(target.substr(from + 6));
        } catch (const std::exception&) {
        }
        streaming_ = true;
        server_.streams.push_back(weak_from_this());
        stream_.expires_never();
        send_stream_text("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                         "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 2000\n\n");
        // Nothing more comes from the page: a read ends when it goes.
        stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code, size_t) {
            beast::error_code ignored;
            self->stream_.socket().close(ignored);
            self->pulse_.cancel();
        });
        beat();
    }

    void send_stream_text(std::string text) {
        writing_ = true;
        auto held = std::make_shared<std::string>(std::move(text));
        asio::async_write(stream_.socket(), asio::buffer(*held),
                          [self = shared_from_this(), held](beast::error_code ec, size_t) {
                              self->writing_ = false;
                              if (ec) {
                                  beast::error_code ignored;
                                  self->stream_.socket().close(ignored);
                                  self->pulse_.cancel();
                                  return;
                              }
                              self->flush();
                          });
    }

    void beat() {
        pulse_.expires_after(keep_alive_time);
        pulse_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->stream_.socket().is_open()) return;
            if (!self->writing_) self->send_stream_text(": still here\n\n");
            self->beat();
        });
    }

    Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{8192};
    http::request<http::string_body> request_;
    asio::steady_timer pulse_;
    bool streaming_ = false;
    bool writing_ = false;
    uint64_t sequence_ = 0;
    char sink_[256];
};

void DashboardServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;  // closed at the end
        if (connections >= max_connections) {
            auto held = std::make_shared<tcp::socket>(std::move(socket));
            static const std::string busy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                "Content-Length: 58\r\n\r\nThe dashboard has too many open pages: close one, retry.\n\n";
            asio::async_write(*held, asio::buffer(busy), [held](beast::error_code, size_t) {
                beast::error_code ignored;
                held->shutdown(tcp::socket::shutdown_both, ignored);
            });
        } else {
            std::make_shared<Session>(*this, std::move(socket))->read();
        }
        accept();
    });
}

void DashboardServer::Impl::wake_streams() {
    streams.erase(std::remove_if(streams.begin(), streams.end(), [](const auto& s) { return s.expired(); }),
                  streams.end());
    for (const auto& weak : streams) {
        if (const auto session = weak.lock()) session->flush();
    }
}

void DashboardServer::Impl::stream_ended() {
    if (!closing || finished) return;
    for (const auto& weak : streams) {
        if (!weak.expired()) return;
    }
    io.stop();  // the last page has what it needs
}

DashboardServer::DashboardServer(const ListenAddress& address, DashboardBoard& board)
    : impl_(std::make_unique<Impl>(board)) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(address.host, ec), address.port);
    const std::string where = address.host + ":" + std::to_string(address.port);
    if (!ec) impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) impl_->listening = impl_->acceptor.local_endpoint(ec);
    if (ec) {
        throw CommandError(ExitCode::usage, "cannot serve the dashboard at " + where + ": " + ec.message() +
                                                "; give --dashboard another port (or 0 for any free one)");
    }
    Impl* server = impl_.get();
    board.set_listener([server] { asio::post(server->io, [server] { server->wake_streams(); }); });
    impl_->accept();
    impl_->thread = std::thread([server] { server->io.run(); });
}

DashboardServer::~DashboardServer() {
    Impl* server = impl_.get();
    asio::post(server->io, [server] {
        server->closing = true;
        boost::system::error_code ignored;
        server->acceptor.close(ignored);
        server->wake_streams();
        server->stream_ended();
        server->timer.expires_after(linger_time);
        server->timer.async_wait([server](beast::error_code) { server->io.stop(); });
    });
    impl_->thread.join();
    impl_->finished = true;
    impl_->board.set_listener(nullptr);
}

std::string DashboardServer::url() const {
    return "http://" + authority(impl_->listening.address(), impl_->listening.port()) + "/";
}

}  // namespace comflash::tool
