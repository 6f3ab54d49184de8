// The dashboard's HTTP server: the page, /status and /events (Server-Sent
// Events), read-only, on a thread of its own. It reads the board the station
// fills and never holds the station up: the station only takes the board's
// lock and posts a wake-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace comflash::tool {

class DashboardBoard;

struct ListenAddress {
    std::string host = "127.0.0.1";  // loopback unless an address is given
    uint16_t port = 0;               // 0: one the system picks
};

// "8080", "0.0.0.0:8080", "192.168.1.20:8080", "[::1]:8080"; false with
// `error` for anything else.
bool parse_listen_address(const std::string& text, ListenAddress& address, std::string& error);

class DashboardServer {
public:
    // Listens on `address` and serves `board` until destroyed. Throws
    // CommandError (usage) when the address cannot be listened on.
    DashboardServer(const ListenAddress& address, DashboardBoard& board);
    // Gives an open page up to 2 s to take the last events and the final
    // status (it closes its stream once it has them), then ends.
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // http://ADDR:PORT/, with the port listened on.
    std::string url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace comflash::tool
