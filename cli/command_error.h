// How a command fails: one error that carries the exit code and the message,
// thrown where the failure is found and printed once, by main.
#pragma once

#include <stdexcept>
#include <string>

#include "exit_codes.h"

namespace comflash::tool {

class CommandError : public std::runtime_error {
public:
    // `port` is the port the failure concerns, for flash's JSON error event;
    // empty when there is none.
    CommandError(ExitCode code, const std::string& message, std::string port = {})
        : std::runtime_error(message), code_(code), port_(std::move(port)) {}

    ExitCode code() const { return code_; }
    const std::string& port() const { return port_; }

private:
    ExitCode code_;
    std::string port_;
};

}  // namespace comflash::tool
