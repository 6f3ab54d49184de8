// How `comflash ports` shows a port: one line of text, or one JSON object.
#pragma once

#include <string>

#include "json_line.h"
#include "ports/ports.h"
#include "printable_text.h"

namespace comflash::tool {

// "NAME  details; by-id LINK; by-path LINK", the name padded to `name_width`.
// What a device reports about itself is shown through printable(), so that
// no string from a device can drive the terminal.
std::string port_text_line(const ListedPort& port, size_t name_width);

// {"event":"port","port":...}: every key always there, null when not known.
Json port_json(const ListedPort& port);

// Above this an adapter's latency timer is worth a word before a download.
constexpr uint32_t LATENCY_TIMER_WARN_ABOVE_MS = 2;

// What `flash` says of the port's adapter latency (`where` names the port):
// empty when none is known or it is at most LATENCY_TIMER_WARN_ABOVE_MS.
std::string latency_timer_warning(const std::string& where, const std::optional<AdapterLatency>& latency);

}  // namespace comflash::tool
