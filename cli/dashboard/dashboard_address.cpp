// The dashboard's addresses checked by hand before Asio's parser sees them:
// IPv4 and bracketed IPv6 literals, ports, the listen address, a Host header
// that must name the listener, a page's last event number.
#include "dashboard/dashboard_address.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace comflash::tool {

namespace asio = boost::asio;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// 1 to 5 digits up to 65535.
std::optional<uint16_t> port_number(std::string_view text) {
    if (text.empty() || text.size() > 5 || !all_digits(text)) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return std::nullopt;
    return uint16_t(value);
}

// A port as a browser writes it in a Host header: no leading zero.
std::optional<uint16_t> url_port(std::string_view text) {
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    return port_number(text);
}

std::optional<asio::ip::address> ip_literal(std::string_view text, bool bracketed) {
    if (bracketed ? !is_ipv6_literal(text) : !is_ipv4_literal(text)) return std::nullopt;
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// A name of letters, digits, '-', '_' and '.': the machine's name or "localhost".
bool is_plain_name(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    });
}

// "HOST[:PORT]" split, HOST without its brackets; false when the brackets
// are not a whole host or anything but ":PORT" follows it.
bool split_authority(std::string_view text, std::string_view& host, bool& bracketed, std::string_view& port) {
    port = {};
    bracketed = !text.empty() && text.front() == '[';
    std::string_view rest;
    if (bracketed) {
        const size_t end = text.find(']');
        if (end == std::string_view::npos) return false;
        host = text.substr(1, end - 1);
        rest = text.substr(end + 1);
    } else {
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return !port.empty();
}

}  // namespace

bool is_ipv4_literal(std::string_view text) {
    int parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() || part.size() > 3 || !all_digits(part) || (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool is_ipv6_literal(std::string_view text) {
    // The system's parser takes the grammar's forms; a zone or anything but
    // hex digits, colons and dots is refused before it sees them.
    if (text.size() < 2 || text.size() > 45 || text.find(':') == std::string_view::npos) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        })) {
        return false;
    }
    // A dotted tail is the last 32 bits, as dotted IPv4 of its own.
    const size_t last_colon = text.rfind(':');
    const std::string_view tail = text.substr(last_colon + 1);
    if (tail.find('.') != std::string_view::npos && !is_ipv4_literal(tail)) return false;
    if (text.substr(0, last_colon).find('.') != std::string_view::npos) return false;
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(text), ec);
    return !ec;
}

bool parse_listen_address(const std::string& text, ListenAddress& address, std::string& error) {
    const std::string hint = " (give [ADDRESS:]PORT: 8080, 0.0.0.0:8080 or [::1]:8080)";
    std::string_view host, port = text;
    bool bracketed = false;
    const bool has_host = text.find_first_of(":[]") != std::string::npos;
    if (has_host && (!split_authority(text, host, bracketed, port) || port.empty())) {
        error = "'" + text + "': not an address and a port" + hint;
        return false;
    }
    if (has_host && !bracketed && std::count(text.begin(), text.end(), ':') > 1) {
        error = "'" + text + "': an IPv6 address goes in brackets, as in [::1]:8080";
        return false;
    }
    if (has_host && !ip_literal(host, bracketed)) {
        error = "'" + text + "': '" + std::string(host) + "' is not " +
                (bracketed ? "an IPv6 address" : "a dotted IPv4 address (an IPv6 one goes in brackets)") + hint;
        return false;
    }
    const std::optional<uint16_t> number = port_number(port);
    if (!number) {
        error = "'" + text + "': the port must be a number from 0 to 65535";
        return false;
    }
    if (has_host) address.host = std::string(host);
    address.port = *number;
    return true;
}

bool host_names_listener(std::string_view header, const Listener& listener) {
    std::string_view host, port;
    bool bracketed = false;
    if (!split_authority(header, host, bracketed, port)) return false;
    if (const std::optional<uint16_t> number = port.empty() ? uint16_t(80) : url_port(port);
        !number || *number != listener.port) {
        return false;
    }
    boost::system::error_code ec;
    const asio::ip::address bound = asio::ip::make_address(listener.address, ec);
    if (ec) return false;
    if (bracketed || is_ipv4_literal(host)) {
        const std::optional<asio::ip::address> named = ip_literal(host, bracketed);
        if (!named) return false;
        return bound.is_unspecified() || *named == bound;
    }
    if (!is_plain_name(host)) return false;
    const std::string name = lower(host);
    if (name == "localhost") return bound.is_unspecified() || bound.is_loopback();
    return !bound.is_loopback() && name == lower(listener.machine_name);
}

std::optional<uint64_t> parse_event_number(std::string_view text) {
    if (text.empty() || text.size() > 19 || !all_digits(text)) return std::nullopt;
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace comflash::tool
