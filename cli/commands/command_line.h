// The program's arguments as CLI11 parses them (UTF-8 on every OS), and the
// secrets among them: a key given with --key must not stay readable in
// memory or in the process's command line (/proc/<pid>/cmdline) once it has
// been read.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace comflash::tool {

class CommandLine {
public:
    CommandLine(int argc, char** argv);
    // Arguments given as they are, argument 0 the program, with no process argv behind them.
    explicit CommandLine(std::vector<std::string> arguments);
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // For CLI::App::parse.
    int count() const { return int(pointers_.size()); }
    char** pointers() { return pointers_.data(); }
    // The arguments, argument 0 the program.
    const std::vector<std::string>& arguments() const { return arguments_; }

    // `option` takes a secret: wipe_secrets() zeroes its values.
    void add_secret(CLI::Option* option) { secrets_.push_back(option); }
    // Zeroes every value of a secret option in each copy of the command line:
    // the UTF-8 arguments, the process's own argv and CLI11's results. What
    // a command copied from them before stays its own to wipe.
    void wipe_secrets();

private:
    int argc_;
    char** argv_;
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
    std::vector<CLI::Option*> secrets_;
};

}  // namespace comflash::tool
