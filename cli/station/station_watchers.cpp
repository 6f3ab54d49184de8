// The station's presence and input threads.
#include "station/station_watchers.h"

#include <iostream>
#include <memory>
#include <thread>

#include "ports/ports.h"

namespace comflash::tool {

StationInbox& station_inbox() {
    static auto* box = new StationInbox;
    return *box;
}

void start_presence_thread(InterruptLatch& latch, std::vector<std::string> devices) {
    std::thread([&latch, devices = std::move(devices)] {
        std::unique_ptr<PortWatch> watch;
        try {
            watch = watch_ports(devices);
        } catch (const std::exception&) {
            // No watch (out of memory, of inotify instances): a look every second.
        }
        for (;;) {
            // Not only whether the path is there: a link re-pointed at once
            // (ln -sfn) or re-made between two looks leads to another device.
            std::vector<std::string> now;
            for (const std::string& device : devices) now.push_back(port_identity(device));
            const Presence::Clock::time_point seen_at = Presence::Clock::now();
            {
                std::lock_guard<std::mutex> lock(latch.mutex());
                StationInbox& box = station_inbox();
                bool changed = false;
                for (size_t i = 0; i < now.size(); ++i) changed = box.presence[i].seen(now[i], seen_at) || changed;
                if (changed) {
                    box.ports_changed = true;
                    latch.notify();
                }
            }
            if (watch) {
                watch->wait(std::chrono::milliseconds(1000));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            }
        }
    }).detach();
}

void start_input_thread(InterruptLatch& latch) {
    std::thread([&latch] {
        // Key by key: on a terminal the table shows what has been typed.
        for (int c; (c = std::cin.get()) != EOF;) {
            std::lock_guard<std::mutex> lock(latch.mutex());
            station_inbox().keys += char(c);
            latch.notify();
        }
        std::lock_guard<std::mutex> lock(latch.mutex());
        station_inbox().input_ended = true;
        latch.notify();
    }).detach();
}

}  // namespace comflash::tool
