// The text form of fault rules:  KIND[=VALUE]@MATCH[,MATCH...]
#include <cerrno>
#include <cstdlib>
#include <string>

#include "fault_rule.h"

namespace comflash::emulator {
namespace {

// Converts fault rules between their text form and FaultRule, and supplies the help text for them.
// Parsing and formatting share one table of kind names, so both use the same spelling. The parser
// splits the text at '@', settles the kind first because the permitted value depends on it, and
// then applies the matches from left to right. Failures go through one helper that returns false
// and gives a reason.
struct KindName {
    FaultKind kind;
    const char* name;
};

// The parser rejects a kind that has no row here, and the formatter would give it an empty name. A
// new kind also needs a line in fault_rule_help() and, in parse_fault_rule(), a decision on its
// value and limit.
constexpr KindName KIND_NAMES[] = {
    {FaultKind::NoReply, "no-reply"},
    {FaultKind::WrongCode, "wrong-code"},
    {FaultKind::WrongSequence, "wrong-seq"},
    {FaultKind::BadHeaderCheck, "bad-check"},
    {FaultKind::Noise, "noise"},
    {FaultKind::SplitReply, "split"},
    {FaultKind::Delay, "delay"},
    {FaultKind::LongPayload, "long"},
    {FaultKind::CloseLine, "close"},
    {FaultKind::Trickle, "trickle"},
    {FaultKind::EndlessReply, "endless-reply"},
};

// Returns false so that a caller can report and leave in one statement. A null error pointer just
// drops the reason.
bool fail(std::string* error, const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
}

// A decimal (or 0x-prefixed hexadecimal) number no larger than `limit`.
bool parse_number(const std::string& text, uint64_t limit, uint64_t* value) {
    // strtoull skips leading spaces and accepts a sign, negating in unsigned arithmetic:
    // "-18446744073709551615" would come out as 1 and pass the limit.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // errno catches overflow, and the end pointer catches text with no digits or with something
    // after them, such as "5x".
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > limit) return false;
    *value = parsed;
    return true;
}

// KIND[=VALUE] into rule->kind and rule->value.
bool parse_kind(const std::string& kind_part, FaultRule* rule, std::string* error) {
    const size_t equals = kind_part.find('=');
    const std::string kind_name = kind_part.substr(0, equals);
    bool known = false;
    for (const KindName& entry : KIND_NAMES) {
        if (kind_name == entry.name) {
            rule->kind = entry.kind;
            known = true;
        }
    }
    if (!known) return fail(error, "unknown fault kind '" + kind_name + "'");
    if (equals == std::string::npos) return true;
    if (rule->kind == FaultKind::NoReply || rule->kind == FaultKind::BadHeaderCheck ||
        rule->kind == FaultKind::CloseLine) {
        return fail(error, "'" + kind_name + "' takes no value");
    }
    const uint64_t limit = rule->kind == FaultKind::WrongCode || rule->kind == FaultKind::WrongSequence ? 255
                           : rule->kind == FaultKind::LongPayload                                       ? 65535
                                                                                                        : 3600000;
    uint64_t value = 0;
    if (!parse_number(kind_part.substr(equals + 1), limit, &value) || value == 0) {
        return fail(error, "bad value in '" + kind_part + "'");
    }
    rule->value = uint32_t(value);
    return true;
}

// One MATCH item into *rule.
bool parse_match(const std::string& item, FaultRule* rule, std::string* error) {
    uint64_t value = 0;
    if (item == "data") {
        rule->command = CMD_DATA_BLOCK;
    } else if (item == "program") {
        rule->command = CMD_PROGRAM;
    } else if (item == "any") {
        rule->command = -1;
    } else if (item == "always") {
        rule->times = 0;
    } else if (item.compare(0, 8, "request=") == 0 && parse_number(item.substr(8), INT64_MAX, &value)) {
        rule->request = int64_t(value);
    } else if (item.compare(0, 4, "seq=") == 0 && parse_number(item.substr(4), 255, &value)) {
        rule->sequence = int(value);
    } else if (item.compare(0, 6, "times=") == 0 && parse_number(item.substr(6), UINT32_MAX, &value) && value > 0) {
        rule->times = uint32_t(value);
    } else {
        return fail(error, "bad match '" + item + "'");
    }
    return true;
}

}  // namespace

bool parse_fault_rule(const std::string& text, FaultRule* rule, std::string* error) {
    if (rule == nullptr) return fail(error, "no rule to fill");
    FaultRule parsed;
    const size_t at = text.find('@');
    const std::string kind_part = text.substr(0, at);
    if (!parse_kind(kind_part, &parsed, error)) return false;
    // A rule always says which requests it is for: a bare kind would
    // silently hit only the first request, rarely what was meant.
    if (at == std::string::npos) {
        return fail(error, "no '@MATCH': say which requests it applies to, e.g. " + kind_part + "@request=0 or " +
                               kind_part + "@any,always");
    }
    const std::string matches = text.substr(at + 1);
    if (matches.empty()) return fail(error, "nothing after '@'");
    size_t start = 0;
    while (start <= matches.size()) {
        size_t comma = matches.find(',', start);
        if (comma == std::string::npos) comma = matches.size();
        if (!parse_match(matches.substr(start, comma - start), &parsed, error)) return false;
        start = comma + 1;
    }
    *rule = parsed;
    return true;
}

bool parse_device_fault_rule(const std::string& text, uint32_t devices, uint32_t* number, FaultRule* rule,
                             std::string* error) {
    if (number == nullptr || rule == nullptr) return fail(error, "no rule to fill");
    const size_t colon = text.find(':');
    uint32_t device = 0;
    bool ok = colon != std::string::npos && colon > 0;
    for (size_t i = 0; ok && i < colon; ++i) {
        ok = text[i] >= '0' && text[i] <= '9' && device < 100000;
        device = device * 10 + uint32_t(text[i] - '0');
    }
    if (!ok || device == 0 || device > devices) {
        return fail(error, "expected N:RULE with N from 1 to " + std::to_string(devices) + ", the device of the cycle");
    }
    FaultRule parsed;
    if (!parse_fault_rule(text.substr(colon + 1), &parsed, error)) return false;
    *number = device;
    *rule = parsed;
    return true;
}

const char* fault_kind_name(FaultKind kind) {
    for (const KindName& entry : KIND_NAMES) {
        if (entry.kind == kind) return entry.name;
    }
    return "?";
}

std::string format_fault_rule(const FaultRule& rule) {
    std::string text = fault_kind_name(rule.kind);
    if (rule.value != 0) text += "=" + std::to_string(rule.value);
    std::string matches;
    auto add = [&](const std::string& item) { matches += (matches.empty() ? "" : ",") + item; };
    if (rule.request >= 0) add("request=" + std::to_string(rule.request));
    if (rule.command == CMD_DATA_BLOCK) add("data");
    if (rule.command == CMD_PROGRAM) add("program");
    if (rule.sequence >= 0) add("seq=" + std::to_string(rule.sequence));
    if (rule.times == 0) add("always");
    if (rule.times > 1) add("times=" + std::to_string(rule.times));
    if (matches.empty()) add("any");
    return text + "@" + matches;
}

const char* fault_rule_help() {
    return "Fault rules: RULE is KIND[=VALUE]@MATCH[,MATCH...]; only the reply changes, the request\n"
           "itself is handled as usual.\n"
           "  KIND[=VALUE] (default)  the reply\n"
           "  no-reply                is not sent\n"
           "  wrong-code[=CODE]       carries that reply code (6)\n"
           "  wrong-seq[=N]           echoes the sequence number plus N (1)\n"
           "  bad-check               has its header check off by one\n"
           "  noise[=N]               follows N bytes of noise (8)\n"
           "  split[=MS]              goes out in five pieces, MS apart (50)\n"
           "  delay[=MS]              goes out MS after the request arrived (600)\n"
           "  long[=N]                has an N-byte payload (200)\n"
           "  close                   never comes: the emulator closes the line and stops\n"
           "  trickle[=MS]            goes out a byte at a time, MS apart, the first too (100)\n"
           "  endless-reply[=MS]      announces 65535 payload bytes, then sends one every MS (90);\n"
           "                          the device reads no request meanwhile\n"
           "  MATCH (all given must hold; at least one is required)\n"
           "  request=N               request N (0-based) and the ones after it\n"
           "  data | program | any    data-block requests, program requests, or all\n"
           "  seq=S                   requests with sequence number S (0-255)\n"
           "  times=N                 the first N matching requests (default 1)\n"
           "  always                  every matching request\n"
           "Numbers are decimal or 0x hexadecimal. Examples:\n"
           "  no-reply@request=5                  no reply to request 5, once\n"
           "  wrong-code@program,seq=3,times=10   refuse the program request numbered 3, ten times\n"
           "  delay=600@request=0                 the first reply 600 ms late\n"
           "  no-reply@any,always                 a silent device\n"
           "  close@program                       hang up at the first program request\n"
           "  endless-reply@request=0             a reply that never finishes\n";
}

}  // namespace comflash::emulator
