#include "flash/failure_reasons.h"

namespace comflash::tool {

namespace {

constexpr FailureReasons REASONS = {{
    {DOWNLOAD_FAILURE_NO_REPLY, "no-reply", "no reply", "no reply within 500 ms",
     "the device on {where} stopped answering: {segment} failed {attempts}, the last with no reply within 500 ms",
     "Check the cable and the power", "the device did not answer", false, true},
    {DOWNLOAD_FAILURE_MALFORMED_REPLY, "malformed-reply", "malformed reply",
     "a malformed reply (bad check byte or length)",
     "the device on {where} sent malformed replies (bad check byte or length): {segment} failed {attempts}",
     "Check the cable and its connections for noise", "the device sent a garbled reply", true, true},
    {DOWNLOAD_FAILURE_REFUSED, "refused", "refused", "refused by the device (a reply that does not acknowledge)",
     "the device on {where} refused {segment} in {attempts} (its replies did not acknowledge the requests)",
     "Check that the image is meant for this device", "the device refused a request", true, false},
    {DOWNLOAD_FAILURE_WRITE_FAILED, "write-failed", "write failed", "the request could not be written to the port",
     "cannot write to {where}: {segment} failed {attempts}, the last because the request could not be written",
     "Check that the port is still there (an adapter unplugged?)", "the port could not be written", false, false},
    {DOWNLOAD_FAILURE_CANCELLED, "cancelled", "", "cancelled", "the download on {where} was cancelled at {segment}", "",
     "stopped before the end", false, false},
    {DOWNLOAD_FAILURE_STALE_REPLY, "stale-reply", "late reply",
     "a late reply (to an earlier request, after its 500 ms reply deadline)",
     "the device on {where} answered late: {segment} failed {attempts}, the last with a reply to an earlier "
     "request that came after its 500 ms reply deadline",
     "The device takes longer than 500 ms to answer: check its power supply, and that no long cable, hub or "
     "adapter on the line holds its replies back",
     "a reply to an earlier request came", true, false},
    {DOWNLOAD_FAILURE_PORT_LOST, "port-lost", "port lost", "the port went away",
     "the port {where} went away during {segment_entry}: the adapter was unplugged or its driver stopped",
     "Plug the adapter in again (or restart its driver)", "the port went away", false, false},
}};

// A reason added to comflash.h leaves a row of zeros at the end until it gets its own.
constexpr bool one_row_per_code() {
    for (size_t i = 0; i < REASONS.size(); ++i) {
        if (REASONS[i].code != i + 1 || REASONS[i].name == nullptr || REASONS[i].page == nullptr) return false;
    }
    return true;
}
static_assert(one_row_per_code(), "every DOWNLOAD_FAILURE_ reason of comflash.h needs its row, in code order");

const char UNKNOWN_PREFIX[] = "reason-";

}  // namespace

const FailureReasons& failure_reasons() { return REASONS; }

const FailureReason* failure_reason(uint32_t code) {
    // Code 0 has to be turned away before the subtraction below, where 0 - 1 would wrap to a huge
    // index.
    if (code == DOWNLOAD_FAILURE_NONE || code >= DOWNLOAD_FAILURE_COUNT) return nullptr;
    return &REASONS[code - 1];
}

std::string failure_name(uint32_t code) {
    if (code == DOWNLOAD_FAILURE_NONE) return {};
    const FailureReason* reason = failure_reason(code);
    return reason != nullptr ? std::string(reason->name) : UNKNOWN_PREFIX + std::to_string(code);
}

uint32_t failure_from_name(const std::string& name) {
    for (const FailureReason& reason : REASONS) {
        if (name == reason.name) return reason.code;
    }
    // sizeof counts the terminating zero, so this is 7, the length of "reason-".
    const size_t prefix = sizeof UNKNOWN_PREFIX - 1;
    // One to ten digits must follow the prefix. Ten are enough for 4294967295, the largest 32-bit
    // code, and keep std::stoull from overflowing; the digits-only test keeps out signs and
    // spaces, which it would accept.
    if (name.size() > prefix && name.size() <= prefix + 10 && name.compare(0, prefix, UNKNOWN_PREFIX) == 0 &&
        name.find_first_not_of("0123456789", prefix) == std::string::npos) {
        const unsigned long long code = std::stoull(name.substr(prefix));
        // A known code is recognized by its own name only, so "reason-3" gives none.
        // "reason-4294967296" also gives none, where a plain cast would cut it to 0.
        if (code >= DOWNLOAD_FAILURE_COUNT && code <= 0xFFFFFFFFull) return uint32_t(code);
    }
    return DOWNLOAD_FAILURE_NONE;
}

std::string failure_words(uint32_t code) {
    if (code == DOWNLOAD_FAILURE_NONE) return "reason not known";
    const FailureReason* reason = failure_reason(code);
    return reason != nullptr ? std::string(reason->words) : "reason " + std::to_string(code);
}

std::string failure_bar_words(uint32_t code) {
    if (code == DOWNLOAD_FAILURE_NONE) return {};
    const FailureReason* reason = failure_reason(code);
    return reason != nullptr ? std::string(reason->bar) : "reason " + std::to_string(code);
}

}  // namespace comflash::tool
