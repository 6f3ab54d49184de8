// Fault rules: which requests get a faulty reply, and what is wrong with it.
#pragma once

#include <cstdint>
#include <string>

#include "device_frame.h"

namespace comflash::emulator {

enum class FaultKind {
    NoReply,         // the request is handled, its reply is not sent
    WrongCode,       // reply code `value` (default 6) in place of the device's own
    WrongSequence,   // the reply echoes the request's sequence + `value` (default 1)
    BadHeaderCheck,  // the reply's header check is off by one
    Noise,           // `value` bytes (default 8) other than 0xA5 before the reply's sync byte
    SplitReply,      // the reply goes out in pieces with `value` ms (default 50) between them
    Delay,           // the reply goes out `value` ms late
    LongPayload,     // the reply payload is `value` bytes long (default 200): 5, the sequence, filler
    CloseLine,       // the emulator closes its end of the line and stops, before replying
    Trickle,         // every byte of the reply, the first included, `value` ms (default 100) after the last
    EndlessReply,    // a header announcing 65535 payload bytes at once, then a payload byte every `value` ms (90)
};

// One fault rule. It matches a request either by index (`request`, the
// 0-based number of the request since start or reset) or by command and/or
// sequence number, and applies to the first `times` requests that match
// (0: every one). With an index, the rule covers that request and, for
// times > 1, the ones right after it. Every matching rule applies; faults
// change only the reply: the request itself is handled as usual.
struct FaultRule {
    FaultKind kind = FaultKind::NoReply;
    uint32_t value = 0;    // meaning per kind; 0 takes the kind's default
    int64_t request = -1;  // >= 0: match by index
    int command = -1;      // CMD_DATA_BLOCK or CMD_PROGRAM (flags ignored); -1: any
    int sequence = -1;     // 0-255; -1: any
    uint32_t times = 1;    // 0: unlimited
};

// Parses one rule of the form  KIND[=VALUE]@MATCH[,MATCH...]
//   KIND  no-reply | wrong-code | wrong-seq | bad-check | noise | split | delay | long | close |
//         trickle | endless-reply
//   MATCH request=N | data | program | any | seq=S | times=N | always
// e.g. "no-reply@request=5", "wrong-code@program,seq=3,times=10",
// "delay=600@request=0", "no-reply@any,always". The @MATCH part is required.
// The full grammar is in emulator/README.md. Returns false (and a reason in *error, when given) for
// text that is not a rule; *rule is then unchanged.
bool parse_fault_rule(const std::string& text, FaultRule* rule, std::string* error = nullptr);
// The rule in the syntax above.
std::string format_fault_rule(const FaultRule& rule);
// The kind as the syntax above spells it, e.g. "no-reply".
const char* fault_kind_name(FaultKind kind);
// The rule syntax with every kind, every match and examples, for --help.
const char* fault_rule_help();

// A rule for one device of a cycle of `devices`:  N:RULE  with N from 1 to
// `devices`. Returns false, with a reason in *error (when given), for text
// that is not one; *number and *rule are then unchanged.
bool parse_device_fault_rule(const std::string& text, uint32_t devices, uint32_t* number, FaultRule* rule,
                             std::string* error = nullptr);

}  // namespace comflash::emulator
