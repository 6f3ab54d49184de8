// The addresses the dashboard reads from outside: the first input byte picks
// the parser, the rest is its text.
//
//   0  --dashboard [ADDR:]PORT (parse_listen_address)
//   1  a Host header, against four listeners (host_names_listener)
//   2  Last-Event-ID or ?from= (parse_event_number)
//   3  an IP literal (is_ipv4_literal, is_ipv6_literal)
//
// The reference is the URL grammar's own (RFC 3986 IPv4address, IPv6address
// and port), written as regular expressions here: what the parsers take is
// exactly what a URL can carry, and an accepted address reads back as itself.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>

#include "dashboard/dashboard_address.h"
#include "image_model.h"

using namespace comflash;
using comflash::fuzz::check;

namespace {

// Longest forms first, and none takes a leading zero or a value above 255: 255 matches, 256 and 01
// do not. The groups here and below are non-capturing, so the patterns built from them can number
// their own captures from 1.
const std::string dec_octet = "(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])";
const std::string ipv4 = dec_octet + "(?:\\." + dec_octet + "){3}";
const std::string h16 = "[0-9a-fA-F]{1,4}";
// The last 32 bits of an IPv6 address, as two groups or in dotted form, as in ::ffff:1.2.3.4.
const std::string ls32 = "(?:" + h16 + ":" + h16 + "|" + ipv4 + ")";
// One alternative for each number of groups after "::", the first for an address without it. The
// bound on the groups before "::" leaves it at least one group to stand for: with {3} and ls32
// behind it, 5 groups follow, so at most 2 may precede, 7 of 8 in all. The outer group keeps the
// alternation whole when this is put into a longer pattern.
const std::string ipv6 = "(?:(?:" + h16 + ":){6}" + ls32 +                           //
                         "|::(?:" + h16 + ":){5}" + ls32 +                           //
                         "|(?:" + h16 + ")?::(?:" + h16 + ":){4}" + ls32 +           //
                         "|(?:(?:" + h16 + ":){0,1}" + h16 + ")?::(?:" + h16 + ":){3}" + ls32 +  //
                         "|(?:(?:" + h16 + ":){0,2}" + h16 + ")?::(?:" + h16 + ":){2}" + ls32 +  //
                         "|(?:(?:" + h16 + ":){0,3}" + h16 + ")?::" + h16 + ":" + ls32 +         //
                         "|(?:(?:" + h16 + ":){0,4}" + h16 + ")?::" + ls32 +                    //
                         "|(?:(?:" + h16 + ":){0,5}" + h16 + ")?::" + h16 +                     //
                         "|(?:(?:" + h16 + ":){0,6}" + h16 + ")?::)";

// Compiles each expression once and keeps it for the life of the process. Keys are the fixed
// expressions of this file, never input text, so the map stays small; a std::map does not move its
// elements, so a returned reference survives later insertions.
const std::regex& pattern(const std::string& text) {
    static std::map<std::string, std::regex> made;
    auto found = made.find(text);
    if (found == made.end()) found = made.emplace(text, std::regex(text)).first;
    return found->second;
}

bool matches(const std::string& text, const std::string& expression) {
    return std::regex_match(text, pattern(expression));
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

// --dashboard: PORT, IPV4:PORT or [IPV6]:PORT; a port of 1 to 5 digits up to 65535.
void listen_address(const std::string& text) {
    tool::ListenAddress address;
    std::string error;
    const bool ok = tool::parse_listen_address(text, address, error);
    std::smatch parts;
    bool expected = false;
    // A bare PORT leaves this host in place, so loopback is the expected default.
    std::string host = "127.0.0.1", port;
    if (std::regex_match(text, parts, pattern("([0-9]{1,5})"))) {
        expected = true, port = parts[1];
    } else if (std::regex_match(text, parts, pattern("(" + ipv4 + "):([0-9]{1,5})"))) {
        expected = true, host = parts[1], port = parts[2];
    } else if (std::regex_match(text, parts, pattern("\\[(" + ipv6 + ")\\]:([0-9]{1,5})"))) {
        expected = true, host = parts[1], port = parts[2];
    }
    // The && keeps std::stoul from an empty port, on which it would throw; five digits at most
    // cannot overflow it. 65535 passes, 65536 does not, and 0 does.
    expected = expected && std::stoul(port) <= 65535;
    check(ok == expected, "--dashboard takes exactly PORT, IPV4:PORT and [IPV6]:PORT");
    check(ok || !error.empty(), "a refused --dashboard says why");
    if (!ok) return;
    // The port is compared as a number, so 00080 must give 80, while the host must keep the
    // spelling it was given.
    check(address.host == host && address.port == std::stoul(port), "--dashboard keeps the address and port given");
    const std::string again = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    tool::ListenAddress read_back;
    check(tool::parse_listen_address(again, read_back, error) && read_back.host == host &&
              read_back.port == address.port,
          "an accepted address written as a URL's reads back as itself");
}

// Host: each listener names the forms a browser sends for it, no others.
void host_header(const std::string& text) {
    // Only the reference uses the lowered copy; the function under test gets the text as it came
    // and must ignore case itself.
    const std::string host = lower(text);
    const tool::Listener loopback{"127.0.0.1", 8080, "line-3"};
    check(tool::host_names_listener(text, loopback) == (host == "127.0.0.1:8080" || host == "localhost:8080"),
          "on 127.0.0.1:8080 the Host is 127.0.0.1:8080 or localhost:8080");

    const tool::Listener v6{"::1", 8080, "line-3"};
    std::smatch parts;
    bool v6_expected = host == "localhost:8080";
    if (std::regex_match(host, parts, pattern("\\[(" + ipv6 + ")\\]:8080"))) {
        // The same address written another way ([0::1]) is the same literal.
        const std::string literal = parts[1];
        // Comparing the 16 address bytes makes every spelling of ::1 equal, which a text
        // comparison would not.
        in6_addr named{}, loop{};
        v6_expected = inet_pton(AF_INET6, literal.c_str(), &named) == 1 && inet_pton(AF_INET6, "::1", &loop) == 1 &&
                      std::memcmp(&named, &loop, sizeof named) == 0;
    }
    check(tool::host_names_listener(text, v6) == v6_expected, "on [::1]:8080 the Host is [::1]:8080 or localhost:8080");

    // The capital in the listener's name checks that case is ignored on that side too. Port 80 is
    // HTTP's default, so it may be left out.
    const tool::Listener network{"192.168.1.20", 80, "Line-3"};
    check(tool::host_names_listener(text, network) ==
              (host == "192.168.1.20" || host == "192.168.1.20:80" || host == "line-3" || host == "line-3:80"),
          "on 192.168.1.20:80 the Host is that address or the machine's name, port 80 or none");

    // A wildcard listener can be reached at any address of the machine, so every literal counts,
    // but the port must be there.
    const tool::Listener everywhere{"0.0.0.0", 8080, "line-3"};
    check(tool::host_names_listener(text, everywhere) ==
              (matches(host, "(?:" + ipv4 + "|\\[" + ipv6 + "\\]|localhost|line-3):8080")),
          "on 0.0.0.0:8080 the Host is any IP literal, localhost or the machine's name, port 8080");
}

void event_number(const std::string& text) {
    const std::optional<uint64_t> number = tool::parse_event_number(text);
    // Nineteen nines are still below 2^64, so std::stoull cannot overflow below. Leading zeros
    // count as digits, and 20 digits are refused even where the value would fit.
    const bool expected = matches(text, "[0-9]{1,19}");
    check(number.has_value() == expected, "an event number is 1 to 19 digits");
    if (expected) check(*number == std::stoull(text), "an event number is its digits' value");
}

void ip_literal(const std::string& text) {
    check(tool::is_ipv4_literal(text) == matches(text, ipv4), "an IPv4 literal is the URL grammar's IPv4address");
    // The grammar has neither brackets nor a zone, so [::1] and fe80::1%eth0 must both be refused.
    check(tool::is_ipv6_literal(text) == matches(text, ipv6), "an IPv6 literal is the URL grammar's IPv6address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 256) return 0;  // addresses are short; the regular expressions are not fast
    const uint8_t selector = data[0];
    // Built from a length, so zero bytes stay in the text; an input of one byte gives the parsers
    // an empty text.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 4) {
        case 0: listen_address(text); break;
        case 1: host_header(text); break;
        case 2: event_number(text); break;
        case 3: ip_literal(text); break;
    }
    return 0;
}
