// The dashboard's server over loopback TCP, as a browser or an attacker meets
// it: what each request gets, the places a client can hold, a stream whose
// page takes nothing, the final /status during the linger, and sockets a
// started program would inherit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dashboard_board.h"
#include "dashboard/dashboard_server.h"

namespace comflash::tool {
namespace {

using namespace std::chrono_literals;

// A connection of the test's own: closed when it goes.
class Client {
public:
    // To the server's port on 127.0.0.1, from `source` (another loopback
    // address is another client), with a small receive buffer when asked.
    explicit Client(uint16_t port, const char* source = "127.0.0.1", int receive_buffer = 0)
        : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void send_text(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may refuse before it has all
            sent += size_t(n);
        }
    }
    void end_sending() { shutdown(fd_, SHUT_WR); }
    // What comes until the server ends the connection (or resets it), or
    // until nothing comes for `quiet`; `ended` says which.
    std::string receive(std::chrono::milliseconds quiet, bool* ended = nullptr) {
        std::string text;
        char piece[65536];
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(quiet.count())) <= 0) {
                if (ended) *ended = false;
                return text;
            }
            const ssize_t n = recv(fd_, piece, sizeof piece, 0);
            if (n <= 0) {
                if (ended) *ended = true;
                return text;
            }
            text.append(piece, size_t(n));
        }
    }
    // Receives until `marker` has come (or `quiet` passes without it).
    std::string receive_until(const std::string& marker, std::chrono::milliseconds quiet = 10s) {
        std::string text;
        char piece[4096];
        while (text.find(marker) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(quiet.count())) <= 0) break;
            const ssize_t n = recv(fd_, piece, sizeof piece, 0);
            if (n <= 0) break;
            text.append(piece, size_t(n));
        }
        return text;
    }

private:
    int fd_;
    bool connected_ = false;
};

std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class DashboardServerTest : public ::testing::Test {
protected:
    DashboardServerTest()
        : board_(DashboardBoard::About{true, "line-3", "fw.img", std::string(64, 'a'), {}}),
          server_(std::make_unique<DashboardServer>(ListenAddress{"127.0.0.1", 0}, board_)) {
        const std::string url = server_->url();  // http://127.0.0.1:PORT/
        port_ = uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string get(const std::string& path, const std::string& headers = "") const {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers + "\r\n";
    }
    // The whole answer to `request`, sent at once, the connection then half-closed.
    std::string exchange(const std::string& request, const char* source = "127.0.0.1") const {
        Client client(port_, source);
        client.send_text(request);
        client.end_sending();
        return client.receive(10s);
    }

    DashboardBoard board_;
    std::unique_ptr<DashboardServer> server_;
    uint16_t port_ = 0;
};

TEST_F(DashboardServerTest, AnswersEachRequestAsItShould) {
    const std::string port = std::to_string(port_);
    const struct {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"the status", get("/status"), "HTTP/1.1 200 OK"},
        {"localhost", "GET /status HTTP/1.1\r\nHost: LocalHost:" + port + "\r\n\r\n", "HTTP/1.1 200 OK"},
        {"the page", get("/"), "HTTP/1.1 200 OK"},
        {"elsewhere", get("/nothing"), "HTTP/1.1 404 Not Found"},
        {"a write", "POST /status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"a chunked body", get("/status", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"a sized body", get("/status", "Content-Length: 5\r\n") + "hello", "HTTP/1.1 400 Bad Request"},
        {"an empty body", get("/status", "Content-Length: 0\r\n"), "HTTP/1.1 200 OK"},
        {"a huge length", get("/status", "Content-Length: 99999999999\r\n"), "HTTP/1.1 400 Bad Request"},
        {"a write with a body", "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 405 Method Not Allowed"},
        {"a header over 8 KB", get("/status", "Cookie: " + std::string(9000, 'c') + "\r\n"),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"two hosts", get("/status", "Host: " + host() + "\r\n"), "HTTP/1.1 400 Bad Request"},
        {"no host", "GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"another loopback", "GET /status HTTP/1.1\r\nHost: 127.0.0.2:" + port + "\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request"},
        {"IPv6 loopback", "GET /status HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request"},
        {"bracketed IPv4", "GET /status HTTP/1.1\r\nHost: [127.0.0.1]:" + port + "\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request"},
        {"text after the port", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "x\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request"},
        {"a foreign name", "GET /status HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request"},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        const std::string response = exchange(c.request);
        EXPECT_EQ(status_of(response), c.status) << c.what << ":\n" << response.substr(0, 300);
        // One answer, and the connection then ends (the test half-closed it).
        EXPECT_EQ(count_of(response, "HTTP/1.1 "), 1) << c.what;
    }
}

// A body's last chunk arriving in pieces once aborted a build with
// assertions: the body is never parsed now.
TEST_F(DashboardServerTest, RefusesAChunkedBodyThatArrivesByteByByte) {
    const std::string request = "E \xfe HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n0\r\ne";
    Client client(port_);
    for (char c : request) {
        client.send_text(std::string(1, c));
        std::this_thread::sleep_for(2ms);
    }
    client.end_sending();
    const std::string response = client.receive(10s);
    EXPECT_EQ(status_of(response), "HTTP/1.1 405 Method Not Allowed") << response;
    EXPECT_EQ(status_of(exchange(get("/status"))), "HTTP/1.1 200 OK");  // still serving
}

TEST_F(DashboardServerTest, StartsTheStreamAfterTheEventNamed) {
    for (int i = 0; i < 3; ++i) board_.publish("{\"event\":\"e" + std::to_string(i) + "\"}");
    const struct {
        const char* headers_or_query;
        bool query;
        int events;
    } cases[] = {
        {"Last-Event-ID: 0\r\n", false, 2},
        {"Last-Event-ID: 2\r\n", false, 0},
        {"Last-Event-ID: -1\r\n", false, 0},  // once wrapped round to 0: every kept event again
        {"Last-Event-ID: 18446744073709551615\r\n", false, 0},
        {"Last-Event-ID: 99999999999999999999999\r\n", false, 0},
        {"Last-Event-ID: 1x\r\n", false, 0},
        {"?from=1", true, 2},
        {"?from=0", true, 3},
        {"?from=-5", true, 0},
        {"?x=1&from=2", true, 1},
    };
    for (const auto& c : cases) {
        const std::string request =
            c.query ? get(std::string("/events") + c.headers_or_query) : get("/events", c.headers_or_query);
        const std::string response = exchange(request);
        EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK") << c.headers_or_query;
        EXPECT_EQ(count_of(response, "\ndata: "), c.events) << c.headers_or_query << "\n" << response;
    }
}

// Streams that never read, and connections that send nothing, hold no place
// for ever, nor every place: the page and /status still load, another
// machine still gets a stream.
TEST_F(DashboardServerTest, StreamsFromOneClientCannotLockOthersOut) {
    std::vector<std::unique_ptr<Client>> streams, idle;
    int accepted = 0, refused = 0;
    for (int i = 0; i < 32; ++i) {
        streams.push_back(std::make_unique<Client>(port_));
        streams.back()->send_text(get("/events"));
        const std::string head = streams.back()->receive_until("\r\n\r\n");
        if (status_of(head) == "HTTP/1.1 200 OK") ++accepted;
        if (status_of(head) == "HTTP/1.1 503 Service Unavailable") ++refused;
    }
    EXPECT_EQ(accepted + refused, 32);
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, 8);  // a few pages per machine
    for (int i = 0; i < 70; ++i) idle.push_back(std::make_unique<Client>(port_));
    EXPECT_EQ(status_of(exchange(get("/status"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_of(exchange(get("/"))), "HTTP/1.1 200 OK");
    Client other(port_, "127.0.0.2");
    ASSERT_TRUE(other.connected());
    other.send_text(get("/events"));
    EXPECT_EQ(status_of(other.receive_until("\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(DashboardServerTest, ClosesAStreamWhosePageTakesNothing) {
    Client stalled(port_, "127.0.0.1", 4096);
    stalled.send_text(get("/events"));
    ASSERT_EQ(status_of(stalled.receive_until("retry: 2000\n\n")), "HTTP/1.1 200 OK");
    const std::string line = "{\"event\":\"progress\",\"padding\":\"" + std::string(8000, 'p') + "\"}";
    for (int i = 0; i < 2000; ++i) board_.publish(line);  // far more than the sockets hold
    std::this_thread::sleep_for(10s);                       // the write stalls for longer than a server waits
    bool ended = false;
    const std::string rest = stalled.receive(5s, &ended);
    EXPECT_TRUE(ended) << "the stream is still open after " << rest.size() << " bytes";
    EXPECT_LT(rest.size(), size_t(2000) * line.size());
}

TEST_F(DashboardServerTest, AnswersTheFinalStatusDuringTheLinger) {
    Client page(port_);
    page.send_text(get("/events"));
    ASSERT_EQ(status_of(page.receive_until("retry: 2000\n\n")), "HTTP/1.1 200 OK");
    auto ended = std::async(std::launch::async, [this] { server_.reset(); });
    std::this_thread::sleep_for(300ms);  // the server has begun to end
    ASSERT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the server did not wait for the open page";
    Client last(port_);
    ASSERT_TRUE(last.connected()) << "a new connection during the linger was refused";
    last.send_text(get("/status"));
    last.end_sending();
    const std::string response = last.receive(10s);
    EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK");
    EXPECT_NE(response.find("\"stopped\""), std::string::npos);
    page.end_sending();  // the page closes its stream: the server ends at once
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

// Every socket on the server's port, the listening one and each page's
// connection, is closed on exec: a started program holds none of them.
TEST_F(DashboardServerTest, ItsSocketsAreClosedOnExec) {
    Client page(port_);
    page.send_text(get("/events"));
    ASSERT_EQ(status_of(page.receive_until("retry: 2000\n\n")), "HTTP/1.1 200 OK");
    Client idle(port_);
    idle.send_text(get("/status"));
    ASSERT_EQ(status_of(idle.receive_until("\r\n\r\n")), "HTTP/1.1 200 OK");
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port_) continue;
        ++found;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " is inherited by started programs";
    }
    EXPECT_EQ(found, 3);  // the listening socket and the two connections
}

}  // namespace
}  // namespace comflash::tool
