// How `comflash ports` shows a port: one line of text, or one JSON object.
#pragma once

#include <string>

#include "json_line.h"
#include "ports/listed_port.h"
#include "printable_text.h"

namespace comflash::tool {

// "NAME  details; by-id LINK; by-path LINK", the name padded to `name_width`.
// What a device reports about itself is shown through printable(), so that
// no string from a device can drive the terminal.
std::string port_text_line(const ListedPort& port, size_t name_width);

// {"event":"port","port":...}: every key always there, null when not known.
Json port_json(const ListedPort& port);

}  // namespace comflash::tool
