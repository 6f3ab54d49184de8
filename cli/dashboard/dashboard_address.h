// The addresses the dashboard reads: --dashboard's [ADDR:]PORT, a request's
// Host header and the number of the last event a page saw. Each takes exactly
// the forms a URL can carry (an IPv6 address only between brackets, no zone,
// dotted IPv4 without leading zeros) and nothing else: a form no browser sends
// is a client trying its luck, and a name that does not read back the same
// cannot be shown to the operator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace comflash::tool {

struct ListenAddress {
    std::string host = "127.0.0.1";  // loopback unless an address is given
    uint16_t port = 0;               // 0: one the system picks
};

// "8080", "0.0.0.0:8080", "192.168.1.20:8080", "[::1]:8080"; false with
// `error` for anything else.
bool parse_listen_address(const std::string& text, ListenAddress& address, std::string& error);

// Four decimal numbers 0-255 with dots, none with a leading zero.
bool is_ipv4_literal(std::string_view text);
// An IPv6 address as it stands between a URL's brackets: hex groups, "::"
// at most once, a dotted IPv4 tail; no zone ("%eth0").
bool is_ipv6_literal(std::string_view text);

// The address a server listens on, as a Host header has to name it.
struct Listener {
    std::string address;  // the IP literal listened on: "127.0.0.1", "::1", "0.0.0.0"
    uint16_t port = 0;
    std::string machine_name;  // the host's own name, a page's address on a network
};

// Whether a Host header names this listener: "HOST" or "HOST:PORT" with the
// port listened on (none for 80), HOST the literal listened on (any literal
// when it listens on every address), "localhost" when it
// listens on loopback or everywhere, or the machine's name when it does not
// listen on loopback. A page under any other name is a rebound DNS name of
// somebody else's site. Letters compare without case.
bool host_names_listener(std::string_view header, const Listener& listener);

// A page's Last-Event-ID or ?from=: 1 to 19 decimal digits, so that the
// number and the one after it fit; nothing else.
std::optional<uint64_t> parse_event_number(std::string_view text);

}  // namespace comflash::tool
