// HTTP end to end through the dashboard's server: the input is what a client
// sends on one connection (one end of a socketpair the server takes as if
// accepted), in pieces of a size the first byte picks; "$PORT" in it becomes
// the port listened on, so that a Host header can name the server.
//
// The server must answer every connection with whole HTTP responses of the
// statuses it has, end it once the client has closed its side, and stay up;
// the server's sources are built here with assertions on, as a build without
// NDEBUG has them. Checked against a plain reading of the first request's
// header: a 200 only for a GET that names the server in one Host header and
// carries no body, and a request with a body gets one refusal and nothing
// more.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dashboard_board.h"
#include "dashboard/dashboard_server.h"
#include "image_model.h"

using namespace comflash;
using comflash::fuzz::check;
using comflash::fuzz::fail;

namespace {

const std::vector<std::string> published = {
    R"({"event":"station","port":"/dev/ttyUSB0","stage":"waiting"})",
    R"({"event":"progress","percent":50})",
    R"({"event":"result","failure":"no-reply"})",
};

struct Served {
    tool::DashboardBoard board{tool::DashboardBoard::About{true, "line-3", "fw.img", std::string(64, 'a'), {}}};
    std::unique_ptr<tool::DashboardServer> server;
    std::string port;
    Served() {
        tool::StationPort p;
        p.port = "/dev/ttyUSB0";
        board.set_port(p);
        for (const std::string& line : published) board.publish(line);
        server = std::make_unique<tool::DashboardServer>(tool::ListenAddress{"127.0.0.1", 0}, board);
        const std::string url = server->url();
        port = url.substr(url.rfind(':') + 1);
        port.pop_back();  // the '/'
    }
};

Served& served() {
    static Served s;
    return s;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The first request's header, read plainly: its method, its Host lines,
// whether it carries a body.
struct FirstRequest {
    bool complete = false;
    std::string method;
    std::vector<std::string> hosts;
    bool body = false;
};

FirstRequest first_request(const std::string& input) {
    FirstRequest r;
    const size_t end = input.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.complete = true;
    const std::string header = input.substr(0, end + 2);
    r.method = header.substr(0, header.find(' '));
    size_t at = header.find("\r\n") + 2;
    while (at < header.size()) {
        const size_t line_end = header.find("\r\n", at);
        const std::string line = header.substr(at, line_end - at);
        at = line_end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(line.substr(0, colon)), value = trimmed(line.substr(colon + 1));
        if (name == "host") r.hosts.push_back(lower(value));
        if (name == "transfer-encoding") r.body = true;
        if (name == "content-length" && value.find_first_not_of('0') != std::string::npos) r.body = true;
    }
    return r;
}

// The responses in what the server wrote, in order, by status; fails on
// anything that is not a whole response.
std::vector<int> responses(const std::string& output) {
    static const std::set<int> statuses = {200, 400, 404, 405, 421, 431, 503};
    std::vector<int> found;
    size_t at = 0;
    while (at < output.size()) {
        const size_t head_end = output.find("\r\n\r\n", at);
        if (head_end == std::string::npos) fail("a response's header is whole");
        const std::string head = output.substr(at, head_end + 4 - at);
        at = head_end + 4;
        if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) {
            fail("a response starts with its status line");
        }
        const int status = std::stoi(head.substr(9, 3));
        check(statuses.count(status) == 1, "a response has one of the server's statuses");
        found.push_back(status);
        const std::string fields = lower(head);
        if (fields.find("\r\ncontent-type: text/event-stream\r\n") != std::string::npos) {
            // A stream to the end: its lines are the stream's own and the events published.
            const std::string stream = output.substr(at);
            size_t line_at = 0;
            while (line_at < stream.size()) {
                const size_t line_end = stream.find('\n', line_at);
                if (line_end == std::string::npos) break;  // cut when the connection ended
                const std::string line = stream.substr(line_at, line_end - line_at);
                line_at = line_end + 1;
                if (line.empty() || line == "retry: 2000" || line == ": still here" || line.rfind("id: ", 0) == 0) {
                    continue;
                }
                check(line.rfind("data: ", 0) == 0, "a stream holds events and comments only");
                bool known = false;
                for (const std::string& event : published) known = known || line == "data: " + event;
                check(known, "a stream's events are the ones published");
            }
            return found;
        }
        const size_t length_at = fields.find("\r\ncontent-length: ");
        if (length_at == std::string::npos) fail("a response that is not a stream says its length");
        const size_t length = std::stoul(fields.substr(length_at + 18));
        if (output.size() - at < length) fail("a response's body is whole");
        at += length;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Served& s = served();
    const size_t piece = 1 + data[0] % 64;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = input.find("$PORT"); at != std::string::npos; at = input.find("$PORT", at)) {
        input.replace(at, 5, s.port);
    }

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) fail("a socketpair");
    s.server->serve_connected(ends[0]);
    // Sends and reads at once, as a client does: a server that answers while
    // the rest still comes is never stuck behind a client that does not read.
    std::string output;
    char buffer[65536];
    size_t sent = 0;
    bool sending = true;
    while (true) {
        if (sending && sent == input.size()) {
            shutdown(ends[1], SHUT_WR);
            sending = false;
        }
        // Longer than libFuzzer's -timeout (20 s in run_fuzzers.sh): a server
        // that never ends the connection is a timeout finding with its input,
        // a shared machine's pause of some seconds is none.
        pollfd p{ends[1], short(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 30000) != 1) {
            std::fprintf(stderr, "after %zu of %zu bytes sent and %zu bytes of answer:\n%.400s\n", sent,
                         input.size(), output.size(), output.c_str());
            fail("the server ends a connection once the client has closed its side");
        }
        if (p.revents & POLLIN) {
            const ssize_t n = recv(ends[1], buffer, sizeof buffer, 0);
            if (n == 0) break;
            if (n > 0) output.append(buffer, size_t(n));
            if (n < 0 && errno != EAGAIN) break;  // reset
        } else if (p.revents & (POLLHUP | POLLERR)) {
            break;
        }
        if (sending && (p.revents & POLLOUT)) {
            const ssize_t n = send(ends[1], input.data() + sent, std::min(piece, input.size() - sent), MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            if (n < 0 && errno != EAGAIN) sending = false;  // the server closed: read what it said
            if (piece < 8) std::this_thread::yield();  // small pieces reach the server one by one
        }
    }
    close(ends[1]);

    const std::vector<int> statuses = responses(output);
    const FirstRequest first = first_request(input);
    if (!statuses.empty() && statuses.front() == 200) {
        check(first.complete && first.method == "GET", "a 200 answers a GET");
        check(first.hosts.size() == 1 &&
                  (first.hosts[0] == "127.0.0.1:" + s.port || first.hosts[0] == "localhost:" + s.port),
              "a 200 answers a request that names the server in one Host header");
        check(!first.body, "a request with a body is never answered 200");
    }
    if (first.complete && first.body) check(statuses.size() <= 1, "a request with a body ends its connection");
    return 0;
}
