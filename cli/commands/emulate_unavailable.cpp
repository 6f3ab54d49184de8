// comflash emulate on Windows: the emulator runs on a pseudo-terminal, which
// only the Linux build has. The command stays out of the help and says so.
#include "command_error.h"
#include "commands/commands.h"

namespace comflash::tool {

void add_emulate_command(CLI::App& app, CommandOutcome&) {
    CLI::App* command = app.add_subcommand("emulate", "");
    command->group("");
    command->set_help_flag();
    command->allow_extras();
    command->callback([] { throw CommandError(ExitCode::usage, "available only in the Linux build of comflash"); });
}

}  // namespace comflash::tool
