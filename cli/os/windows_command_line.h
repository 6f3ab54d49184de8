// Building a Windows command line that the C runtime (CommandLineToArgvW)
// splits back into exactly the given arguments.
#pragma once

#include <string>
#include <vector>

namespace comflash::tool {

std::string quote_windows_argument(const std::string& argument);
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace comflash::tool
