// The arguments in UTF-8 with pointers into them for CLI11, and the secrets'
// wipe: a --key value overwritten in the tool's copy, in argv and in what
// CLI11 kept of it.
#include "commands/command_line.h"

#include <cstring>

#include "os/process.h"
#include "platform/secure_wipe.h"

namespace comflash::tool {

CommandLine::CommandLine(int argc, char** argv) : argc_(argc), argv_(argv), arguments_(os::utf8_arguments(argc, argv)) {
    for (std::string& argument : arguments_) pointers_.push_back(argument.data());
}

// A count of 0 makes wipe_secrets() pass over the process argv, which does not exist here.
CommandLine::CommandLine(std::vector<std::string> arguments)
    : argc_(0), argv_(nullptr), arguments_(std::move(arguments)) {
    for (std::string& argument : arguments_) pointers_.push_back(argument.data());
}

void CommandLine::wipe_secrets() {
    for (CLI::Option* option : secrets_) {
        for (const std::string& name : option->get_lnames()) {
            const std::string flag = "--" + name;
            const std::string joined = flag + "=";
            for (size_t i = 1; i < arguments_.size(); ++i) {
                std::string& a = arguments_[i];
                size_t from = std::string::npos;
                size_t index = i;
                // Handles both spellings: "--key VALUE" wipes the whole next argument,
                // "--key=VALUE" wipes from offset 6 and leaves the flag readable.
                if (a == flag && i + 1 < arguments_.size()) {
                    index = i + 1;
                    from = 0;
                } else if (a.rfind(joined, 0) == 0) {
                    from = joined.size();
                }
                if (from == std::string::npos) continue;
                std::string& value = arguments_[index];
                secure_wipe(value.data() + from, value.size() - from);
                if (int(index) < argc_) {
                    char* original = argv_[index];
                    // Measured separately, since the original may differ in length from its UTF-8
                    // copy.
                    const size_t length = std::strlen(original);
                    if (length > from) secure_wipe(original + from, length - from);
                }
            }
        }
        // CLI11 keeps the text it parsed; nothing reads it once the command has its copy.
        auto& results = const_cast<CLI::results_t&>(option->results());
        for (std::string& r : results) secure_wipe(r.data(), r.size());
    }
}

}  // namespace comflash::tool
