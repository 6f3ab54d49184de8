// Why an attempt failed, as the tool tells it: one row per DOWNLOAD_FAILURE_
// reason of comflash.h, so that a new reason is one row in failure_reasons.cpp.
// A reason the tool does not know (a newer library's) is "reason N".
#pragma once

#include <comflash.h>

#include <array>
#include <cstdint>
#include <string>

namespace comflash::tool {

struct FailureReason {
    uint32_t code;      // DOWNLOAD_FAILURE_*
    const char* name;   // in JSON, reports and the station's table: "no-reply"
    const char* bar;    // on the bar after "last:", and in a count of attempts: "no reply"; "" for none
    const char* words;  // a failed attempt in a message: "no reply within 500 ms"
    // A download that failed for this reason: {where}, {segment}, {segment_entry} and {attempts} are
    // filled in; what stays programmed follows.
    const char* failed;
    const char* advice;  // what helps, before ", then flash again"; "" when nothing but flashing again does
    const char* page;    // on the dashboard's page, for an operator: "the device did not answer"
    // An attempt that failed for this reason got a reply: the device is
    // there, and a download that then fails on no reply "stopped answering"
    // rather than "never answered".
    bool device_answered;
    // Another program reading the port can cause it, taking replies away.
    bool other_readers_cause;
};

// Every reason by code, from 1 (DOWNLOAD_FAILURE_NONE has no row).
using FailureReasons = std::array<FailureReason, DOWNLOAD_FAILURE_COUNT - 1>;
const FailureReasons& failure_reasons();

// The row of `code`; null for none (0) and for a code the tool does not know.
const FailureReason* failure_reason(uint32_t code);

// The JSON name: "no-reply", ...; "reason-N" for a code the tool does not
// know; "" for none.
std::string failure_name(uint32_t code);
// The code of a failure_name(); DOWNLOAD_FAILURE_NONE for any other text.
uint32_t failure_from_name(const std::string& name);
// The words of a failed attempt: "no reply within 500 ms", ...; "reason N"
// for a code the tool does not know, "reason not known" for none.
std::string failure_words(uint32_t code);
// The bar's words: "no reply", ...; "reason N" for a code the tool does not
// know, "" for none.
std::string failure_bar_words(uint32_t code);

}  // namespace comflash::tool
