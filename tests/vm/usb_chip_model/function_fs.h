// A chip model presented to the host as a USB device: a configfs gadget with
// one FunctionFS function on the first USB device controller (dummy_hcd's),
// with the chip's VID:PID, so that the chip's Linux driver binds to it. The
// function's endpoints are served by threads: control requests go to the
// chip, bulk-out bytes to the line, the line's bytes to bulk-in, the modem
// status to interrupt-in.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chip.h"
#include "line.h"

namespace chip_model {

class FunctionFsGadget {
public:
    FunctionFsGadget(Chip& chip, Line& line) : chip_(chip), line_(line) {}
    ~FunctionFsGadget() { stop(); }
    // Builds the gadget, starts serving its endpoints and binds it to the
    // controller: the host then enumerates it.
    bool start(std::string* error);
    // The host's driver has made a tty for the device: its name ("ttyUSB0"),
    // or empty while there is none; `speed` is the bus speed in Mbit/s.
    std::string host_tty(std::string* speed = nullptr) const;
    // Unbinds the gadget (the host sees the adapter pulled), stops the
    // threads and removes what start() made.
    void stop();

private:
    bool build_gadget(std::string* error);
    bool open_function(std::string* error);
    void serve_control();
    void serve_control_request(const ControlRequest& request);
    void serve_bulk_out();
    void serve_bulk_in();
    void serve_interrupt_in();
    void remove_gadget();

    Chip& chip_;
    Line& line_;
    std::string gadget_dir_;
    std::string function_dir_;
    std::string mount_dir_;
    bool mounted_ = false;
    bool bound_ = false;
    int ep0_ = -1;
    int bulk_in_ = -1;
    int bulk_out_ = -1;
    int interrupt_in_ = -1;
    // Each endpoint thread, and whether it has returned: a thread blocked in
    // an endpoint or the pseudo-terminal is woken by a signal until it has.
    struct Worker {
        std::thread thread;
        std::unique_ptr<std::atomic<bool>> finished;
    };
    void run(void (FunctionFsGadget::*serve)());
    std::atomic<bool> stopping_{false};
    std::vector<Worker> workers_;
};

}  // namespace chip_model
