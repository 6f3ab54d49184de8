// The dashboard's server on Boost.Beast: one io_context on a thread of its
// own, connections and streams limited per client, slow and silent clients
// timed out, and the pages given a moment to finish when the station ends.
#include "dashboard/dashboard_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "command_error.h"
#include "dashboard/dashboard_board.h"
#include "dashboard/dashboard_page.h"
#include "os/process.h"
#include "os/socket_inheritance.h"

namespace comflash::tool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One client cannot take every place: a browser opens about six connections
// to a site and one stream per page; what streams may hold leaves room for
// page loads and /status.
constexpr size_t max_connections = 64;
constexpr size_t max_connections_per_client = 16;
constexpr size_t max_streams = 32;
constexpr size_t max_streams_per_client = 6;
constexpr size_t header_limit = 8192;
constexpr auto request_time = std::chrono::seconds(30);     // a slow client cannot hold a connection
constexpr auto keep_alive_time = std::chrono::seconds(15);  // a stream's comment line finds a gone client
constexpr auto stall_time = std::chrono::seconds(5);        // a stream whose page takes nothing is closed
constexpr auto drain_time = std::chrono::seconds(2);        // a refused request's rest, read so the refusal arrives
constexpr auto linger_time = std::chrono::seconds(2);
constexpr auto accept_pause = std::chrono::milliseconds(200);  // out of descriptors: try again shortly

// The address of a page, "[::1]:8080" or "127.0.0.1:8080".
std::string authority(const asio::ip::address& address, uint16_t port) {
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(port);
}

// The value of `name` in a target's query ("/events?from=12"), if there.
std::optional<std::string> query_value(const std::string& target, const std::string& name) {
    const size_t question = target.find('?');
    if (question == std::string::npos) return std::nullopt;
    const std::string query = target.substr(question + 1);
    for (size_t start = 0; start <= query.size();) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        start = end + 1;
    }
    return std::nullopt;
}

bool is_http_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

struct DashboardServer::Impl {
    class Session;
    struct Client {
        size_t connections = 0;
        size_t streams = 0;
    };

    explicit Impl(DashboardBoard& b) : board(b), acceptor(io), timer(io), accept_timer(io) {}

    void accept();
    void admit(tcp::socket socket, const std::string& client);
    bool make_room(const std::string* client);
    void refuse_busy(tcp::socket socket);
    bool stream_allowed(const std::string& client) const {
        const auto found = clients.find(client);
        return streams_open < max_streams && (found == clients.end() || found->second.streams < max_streams_per_client);
    }
    void stream_started(const std::string& client, std::weak_ptr<Session> session) {
        ++streams_open;
        ++clients[client].streams;
        forget_ended_streams();  // each would keep its session's memory
        streams.push_back(std::move(session));
    }
    void forget_ended_streams() {
        streams.erase(std::remove_if(streams.begin(), streams.end(), [](const auto& s) { return s.expired(); }),
                      streams.end());
    }
    void client_answered(const std::string& client, bool streamed);
    void session_ended(const std::string& client, bool streamed, bool counted);
    void wake_streams();
    void stop_when_pages_done();

    DashboardBoard& board;
    Listener listener;
    // On the server's thread only; declared before io, whose end destroys
    // the sessions it still holds, and they count themselves out here.
    size_t connections = 0;
    size_t streams_open = 0;
    std::map<std::string, Client> clients;  // by the client's IP address
    bool closing = false;
    bool finished = false;  // the thread has ended
    std::vector<std::weak_ptr<Session>> streams;
    std::vector<std::weak_ptr<Session>> sessions;  // every connection, for make_room
    asio::io_context io{1};
    tcp::acceptor acceptor;
    tcp::endpoint listening;
    asio::steady_timer timer;  // the linger at the end
    asio::steady_timer accept_timer;
    std::thread thread;
};

class DashboardServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    Session(Impl& server, tcp::socket socket, std::string client)
        : server_(server), client_(std::move(client)), stream_(std::move(socket)), pulse_(server.io),
          stall_(server.io) {
        ++server_.connections;
        ++server_.clients[client_].connections;
    }
    ~Session() { server_.session_ended(client_, streaming_, counted_); }

    // The request's header alone: the dashboard takes no body, and a body is
    // refused before anything parses it.
    void read() {
        idle_since_ = std::chrono::steady_clock::now();
        parser_.emplace();
        parser_->header_limit(header_limit);
        stream_.expires_after(request_time);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    // Writes the events not yet sent; after the station's end and the last
    // event, the stream stays open until the page closes it or the linger ends.
    void flush() {
        if (!streaming_ || writing_ || !stream_.socket().is_open()) return;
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

    const std::string& client() const { return client_; }
    bool counted() const { return counted_; }
    // Since when it has waited for a request (or, answered, for the client's
    // close); empty while it answers or streams.
    const std::optional<std::chrono::steady_clock::time_point>& idle_since() const { return idle_since_; }
    // Ends it at once: its place is wanted by a client with a request.
    void evict() {
        idle_since_.reset();
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

private:
    void on_header(const beast::error_code& ec) {
        idle_since_.reset();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            return refuse(http::status::request_header_fields_too_large,
                          "The request's header is over 8 KB; the dashboard reads no more. Large cookies for this "
                          "address are the usual cause: clear them, or open the dashboard under its IP address.\n");
        }
        if (ec == http::error::body_limit) return refuse_body();
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || (ec && !is_http_error(ec))) {
            return;  // the client went, or took too long
        }
        if (ec) {
            return refuse(http::status::bad_request, "The dashboard cannot read this request: " + ec.message() + ".\n");
        }
        version_ = parser_->get().version();
        answer();
    }

    void answer() {
        const http::request<http::empty_body>& request = parser_->get();
        const bool has_body = parser_->chunked() || request.count(http::field::transfer_encoding) > 0 ||
                              (parser_->content_length() && *parser_->content_length() > 0);
        if (request.method() != http::verb::get) {
            return reply(http::status::method_not_allowed, "text/plain", "The dashboard is read-only: GET only.\n",
                         !has_body);
        }
        if (has_body) return refuse_body();
        if (request.count(http::field::host) != 1) {
            return refuse(http::status::bad_request, "A request names the dashboard in one Host header.\n");
        }
        if (!host_names_listener(std::string(request[http::field::host]), server_.listener)) {
            return refuse(http::status::misdirected_request,
                          "This dashboard answers only under its own address: open " +
                              authority(server_.listening.address(), server_.listening.port()) + ".\n");
        }
        const std::string target(request.target());
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/status") return reply(http::status::ok, "application/json", server_.board.status_json());
        if (path == "/events") return start_stream(request, target);
        for (const PageFile& file : dashboard_page_files()) {
            if (path == file.path) {
                return reply(http::status::ok, std::string(file.content_type), std::string(file.body));
            }
        }
        reply(http::status::not_found, "text/plain", "Not here: the dashboard serves /, /status and /events.\n");
    }

    void refuse_body() {
        refuse(http::status::bad_request,
               "The dashboard is read-only and takes no request body (Content-Length or Transfer-Encoding).\n");
    }
    void refuse(http::status status, std::string text) { reply(status, "text/plain", std::move(text), false); }

    // An answer; the connection stays for the next request when `keep` and
    // the client asks for it, or else ends once the answer is out.
    void reply(http::status status, const std::string& type, std::string body, bool keep = true) {
        auto response = std::make_shared<http::response<http::string_body>>(status, version_);
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("Content-Security-Policy",
                      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                      "img-src 'self'; frame-ancestors 'none'");
        response->body() = std::move(body);
        const bool keep_alive = keep && parser_ && parser_->is_header_done() && parser_->get().keep_alive() &&
                                !server_.closing && status == http::status::ok;
        response->keep_alive(keep_alive);
        response->prepare_payload();
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
            if (ec) return;
            if (!response->keep_alive()) return self->end_after_drain();
            self->read();
        });
    }

    // Ends the connection without losing the answer: what the client still
    // sends is read and dropped until it closes its side (or the drain time
    // ends), since closing with unread data resets the connection and a
    // client may then never see the answer.
    void end_after_drain() {
        server_.client_answered(client_, streaming_);
        counted_ = false;
        idle_since_ = std::chrono::steady_clock::now();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(drain_time);
        drain();
    }
    void drain() {
        stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (!ec) self->drain();
        });
    }

    // The stream starts with the events after the one the page saw last
    // (Last-Event-ID, sent on a reconnect), or ?from=N, or with what comes next.
    void start_stream(const http::request<http::empty_body>& request, const std::string& target) {
        if (!server_.stream_allowed(client_)) {
            return refuse(http::status::service_unavailable,
                          "The dashboard has too many open pages, or too many from this machine: close one, "
                          "retry.\n");
        }
        sequence_ = server_.board.next_sequence();
        const std::string last(request["Last-Event-ID"]);
        if (!last.empty()) {
            if (const std::optional<uint64_t> seen = parse_event_number(last)) sequence_ = std::min(*seen + 1, sequence_);
        } else if (const std::optional<std::string> from = query_value(target, "from")) {
            if (const std::optional<uint64_t> first = parse_event_number(*from)) sequence_ = std::min(*first, sequence_);
        }
        streaming_ = true;
        server_.stream_started(client_, weak_from_this());
        stream_.expires_never();
        send_stream_text("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                         "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 2000\n\n");
        // Nothing more comes from the page: a read ends when it goes. What is
        // being written still goes out whole (a page that only closed its
        // side still reads).
        stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code, size_t) {
            self->ending_ = true;
            if (!self->writing_) self->close_stream();
        });
        beat();
    }

    void close_stream() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
        pulse_.cancel();
        stall_.cancel();
    }

    void send_stream_text(std::string text) {
        writing_ = true;
        pending_ = std::move(text);
        written_ = 0;
        write_some();
    }

    // A piece at a time, so that a page that takes nothing for stall_time
    // (it stopped reading, its machine went) is told from a slow one.
    void write_some() {
        stall_.expires_after(stall_time);
        stall_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->close_stream();
        });
        stream_.socket().async_write_some(
            asio::buffer(pending_.data() + written_, pending_.size() - written_),
            [self = shared_from_this()](beast::error_code ec, size_t n) {
                self->stall_.cancel();
                if (ec) return self->close_stream();
                self->written_ += n;
                if (self->written_ < self->pending_.size()) return self->write_some();
                self->writing_ = false;
                self->pending_.clear();
                if (self->ending_) return self->close_stream();
                self->flush();
            });
    }

    void beat() {
        pulse_.expires_after(keep_alive_time);
        pulse_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // Cancelling the pulse or closing the socket ends the chain here, which releases the
            // session.
            if (ec || !self->stream_.socket().is_open()) return;
            // A line that starts with a colon is a comment in an event stream and the page ignores
            // it. A write already under way tests the connection just as well, so none is added
            // then.
            if (!self->writing_) self->send_stream_text(": still here\n\n");
            self->beat();
        });
    }

    Impl& server_;
    const std::string client_;
    std::optional<std::chrono::steady_clock::time_point> idle_since_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{2 * header_limit};
    std::optional<http::request_parser<http::empty_body>> parser_;
    unsigned version_ = 11;
    asio::steady_timer pulse_;
    asio::steady_timer stall_;
    bool streaming_ = false;
    bool counted_ = true;  // in its client's places: until it is only waiting for the client's close
    bool writing_ = false;
    bool ending_ = false;  // the page has closed its side
    std::string pending_;
    size_t written_ = 0;
    // The number of the next event to send.
    uint64_t sequence_ = 0;
    // Takes what a page might send on a stream; the content is not looked at.
    char sink_[256];
};

void DashboardServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;  // closed at the end
        if (ec) {
            // Out of descriptors, or the connection went before it was taken.
            accept_timer.expires_after(accept_pause);
            accept_timer.async_wait([this](beast::error_code timer_ec) {
                if (!timer_ec) accept();
            });
            return;
        }
        os::keep_socket_from_children(uintptr_t(socket.native_handle()));
        beast::error_code address_ec;
        const tcp::endpoint peer = socket.remote_endpoint(address_ec);
        admit(std::move(socket), address_ec ? std::string() : peer.address().to_string());
        accept();
    });
}

// A new connection takes the place of the one that has waited longest for a
// request (the client's own when it is the client's places that are full):
// connections that send nothing cannot keep a page load out, and a browser
// sends its request at once.
void DashboardServer::Impl::admit(tcp::socket socket, const std::string& client) {
    const auto found = clients.find(client);
    const bool client_full = found != clients.end() && found->second.connections >= max_connections_per_client;
    if ((connections >= max_connections || client_full) && !make_room(client_full ? &client : nullptr)) {
        return refuse_busy(std::move(socket));
    }
    auto session = std::make_shared<Session>(*this, std::move(socket), client);
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [](const auto& s) { return s.expired(); }),
                   sessions.end());
    sessions.push_back(session);
    session->read();
}

bool DashboardServer::Impl::make_room(const std::string* client) {
    std::shared_ptr<Session> oldest;
    for (const auto& weak : sessions) {
        const auto session = weak.lock();
        if (!session || !session->idle_since()) continue;
        if (client && (session->client() != *client || !session->counted())) continue;
        if (!oldest || *session->idle_since() < *oldest->idle_since()) oldest = session;
    }
    if (!oldest) return false;
    oldest->evict();
    return true;
}

void DashboardServer::Impl::refuse_busy(tcp::socket socket) {
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    static const std::string text = "The dashboard has too many open connections, or too many from this machine: "
                                    "close a page, retry.\n";
    static const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                    "Connection: close\r\nContent-Length: " +
                                    std::to_string(text.size()) + "\r\n\r\n" + text;
    asio::async_write(*held, asio::buffer(busy), [held](beast::error_code, size_t) {
        beast::error_code ignored;
        held->shutdown(tcp::socket::shutdown_both, ignored);
    });
}

void DashboardServer::Impl::client_answered(const std::string& client, bool streamed) {
    Client& c = clients[client];
    --c.connections;
    if (streamed) --c.streams;
    if (c.connections == 0) clients.erase(client);
}

void DashboardServer::Impl::session_ended(const std::string& client, bool streamed, bool counted) {
    --connections;
    if (streamed) --streams_open;
    if (counted) client_answered(client, streamed);
    if (streamed) stop_when_pages_done();
}

void DashboardServer::Impl::wake_streams() {
    forget_ended_streams();
    for (const auto& weak : streams) {
        if (const auto session = weak.lock()) session->flush();
    }
}

void DashboardServer::Impl::stop_when_pages_done() {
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
    if (!ec && !os::keep_socket_from_children(uintptr_t(impl_->acceptor.native_handle()))) {
        ec = asio::error::access_denied;
    }
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) impl_->listening = impl_->acceptor.local_endpoint(ec);
    if (ec) {
        throw CommandError(ExitCode::usage, "cannot serve the dashboard at " + where + ": " + ec.message() +
                                                "; give --dashboard another port (or 0 for any free one)");
    }
    impl_->listener = Listener{impl_->listening.address().to_string(), impl_->listening.port(), os::host_name()};
    Impl* server = impl_.get();
    board.set_listener([server] { asio::post(server->io, [server] { server->wake_streams(); }); });
    impl_->accept();
    impl_->thread = std::thread([server] { server->io.run(); });
}

DashboardServer::~DashboardServer() {
    Impl* server = impl_.get();
    asio::post(server->io, [server] {
        // Pages still get the last events, and a page that asks for the
        // final /status (on a new connection) gets it, until the linger ends.
        server->closing = true;
        server->wake_streams();
        server->stop_when_pages_done();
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

#ifndef _WIN32
void DashboardServer::serve_connected(int socket) {
    Impl* server = impl_.get();
    asio::post(server->io, [server, socket] {
        tcp::socket adopted(server->io);
        beast::error_code ec;
        adopted.assign(tcp::v4(), socket, ec);
        if (ec) return;
        os::keep_socket_from_children(uintptr_t(socket));
        server->admit(std::move(adopted), "local");
    });
}
#endif

}  // namespace comflash::tool
