// Windows: COM ports that come and go, looked at every 250 ms.
#include "ports/ports.h"

#include <thread>

namespace comflash::tool {

namespace {

class PollingPortWatch final : public PortWatch {
public:
    void wait(std::chrono::milliseconds timeout) override {
        std::this_thread::sleep_for(timeout < std::chrono::milliseconds(250) ? timeout
                                                                             : std::chrono::milliseconds(250));
    }
};

}  // namespace

std::unique_ptr<PortWatch> watch_ports(const std::vector<std::string>&) { return std::make_unique<PollingPortWatch>(); }

}  // namespace comflash::tool
