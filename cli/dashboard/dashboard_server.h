// The dashboard's HTTP server: the page, /status and /events (Server-Sent
// Events), read-only, on a thread of its own. It reads the board the station
// fills and never holds the station up: the station only takes the board's
// lock and posts a wake-up.
#pragma once

#include <memory>
#include <string>

#include "dashboard/dashboard_address.h"

namespace comflash::tool {

class DashboardBoard;

class DashboardServer {
public:
    // Listens on `address` and serves `board` until destroyed. Throws
    // CommandError (usage) when the address cannot be listened on.
    DashboardServer(const ListenAddress& address, DashboardBoard& board);
    // Gives an open page up to 2 s to take the last events and the final
    // status (it closes its stream once it has them), then ends. New
    // connections are still answered until then.
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // http://ADDR:PORT/, with the port listened on.
    std::string url() const;

#ifndef _WIN32
    // Serves a connected stream socket as if accepted (one end of a
    // socketpair, for the fuzz target), and takes it over.
    void serve_connected(int socket);
#endif

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace comflash::tool
