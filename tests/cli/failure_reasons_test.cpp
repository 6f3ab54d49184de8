// The tool's table of failure reasons: a row for every reason comflash.h
// names, and "reason N" for one it does not, wherever a reason is shown.
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "flash/failure_reasons.h"
#include "flash/progress.h"
#include "flash/result_advice.h"

namespace comflash::tool {
namespace {

// A running download's status at `segment`, after `failed` failed attempts,
// the latest for `reason`.
DownloadStatus failed_status(uint32_t segment, uint32_t attempt, uint32_t failed, uint32_t reason) {
    DownloadStatus s{};
    s.size = sizeof s;
    s.state = DOWNLOAD_STATE_RUNNING;
    s.segment = segment;
    s.attempt = attempt;
    s.failed_attempts = failed;
    s.last_failure = reason;
    return s;
}

// Written out here, not taken from the table: the names JSON and reports use.
const struct {
    uint32_t code;
    const char* name;
} HEADER_REASONS[] = {
    {DOWNLOAD_FAILURE_NO_REPLY, "no-reply"},   {DOWNLOAD_FAILURE_MALFORMED_REPLY, "malformed-reply"},
    {DOWNLOAD_FAILURE_REFUSED, "refused"},     {DOWNLOAD_FAILURE_WRITE_FAILED, "write-failed"},
    {DOWNLOAD_FAILURE_CANCELLED, "cancelled"}, {DOWNLOAD_FAILURE_STALE_REPLY, "stale-reply"},
    {DOWNLOAD_FAILURE_PORT_LOST, "port-lost"},
};

// Checks the table in both directions, code to name and name to code, against the list above.
TEST(FailureReasons, EveryReasonOfTheHeaderHasItsRow) {
    // The count includes DOWNLOAD_FAILURE_NONE, which has no row, hence the 1 taken off. A reason
    // added to the header makes this fail until the list above has it too.
    EXPECT_EQ(sizeof HEADER_REASONS / sizeof HEADER_REASONS[0], size_t(DOWNLOAD_FAILURE_COUNT - 1));
    std::set<std::string> names, words;
    for (const auto& h : HEADER_REASONS) {
        const FailureReason* row = failure_reason(h.code);
        // Stops the test here, because the lines below read through the pointer.
        ASSERT_NE(row, nullptr) << h.name;
        EXPECT_EQ(row->code, h.code);
        EXPECT_STREQ(row->name, h.name);
        EXPECT_EQ(failure_name(h.code), h.name);
        EXPECT_EQ(failure_from_name(h.name), h.code);
        // insert reports false for a text already in the set. Names must differ so that
        // failure_from_name can lead back to one code; the words must differ too.
        EXPECT_TRUE(names.insert(row->name).second) << h.name;
        EXPECT_TRUE(words.insert(row->words).second) << h.name;
        EXPECT_FALSE(std::string(row->failed).empty()) << h.name;
    }
    EXPECT_EQ(failure_reason(DOWNLOAD_FAILURE_NONE), nullptr);
    EXPECT_EQ(failure_name(DOWNLOAD_FAILURE_NONE), "");
    // DOWNLOAD_FAILURE_NONE is also the answer for a name that cannot be resolved, so it does not
    // tell an empty name from an unknown one.
    EXPECT_EQ(failure_from_name(""), DOWNLOAD_FAILURE_NONE);
    EXPECT_EQ(failure_from_name("unknown"), DOWNLOAD_FAILURE_NONE);
}

TEST(FailureReasons, AReasonTheToolDoesNotKnowIsReasonN) {
    for (uint32_t code : {DOWNLOAD_FAILURE_COUNT, DOWNLOAD_FAILURE_COUNT + 4, 0xFFFFFFFFu}) {
        const std::string n = std::to_string(code);
        EXPECT_EQ(failure_reason(code), nullptr) << n;
        EXPECT_EQ(failure_name(code), "reason-" + n);
        EXPECT_EQ(failure_from_name(failure_name(code)), code);
        EXPECT_EQ(failure_words(code), "reason " + n);
        EXPECT_EQ(failure_bar_words(code), "reason " + n);

        // Counted among the reasons not known, and named in the message.
        ProgressTracker tracker({100, 100, 100});
        tracker.update(failed_status(1, 10, 10, code), 100);
        EXPECT_EQ(tracker.summary().failures[0], 10u) << n;
        const std::string message = download_failed_advice("COM3", "", tracker.summary());
        EXPECT_NE(message.find("(reason " + n + ")"), std::string::npos) << message;
    }
    for (const char* text : {"reason-", "reason-1", "reason-x", "reason-99999999999", "reason- 9"}) {
        EXPECT_EQ(failure_from_name(text), DOWNLOAD_FAILURE_NONE) << text;
    }
}

// Each reason's message names the port and the failed segment, leaves no
// mark unfilled and says what to do.
TEST(FailureReasons, EachReasonsMessageNamesPortSegmentAndWhatHelps) {
    const struct {
        uint32_t code;
        // A part of the message peculiar to this reason, not the whole text.
        const char* says;
    } cases[] = {
        {DOWNLOAD_FAILURE_NO_REPLY, "stopped answering: segment 2/3 (entry 1, to 0x06000000) failed 4 attempts"},
        {DOWNLOAD_FAILURE_MALFORMED_REPLY, "sent malformed replies"},
        {DOWNLOAD_FAILURE_REFUSED, "refused segment 2/3 (entry 1, to 0x06000000) in 4 attempts"},
        {DOWNLOAD_FAILURE_WRITE_FAILED, "cannot write to COM3 (/dev/ttyUSB0)"},
        {DOWNLOAD_FAILURE_CANCELLED, "was cancelled at segment 2/3"},
        {DOWNLOAD_FAILURE_STALE_REPLY, "answered late: segment 2/3 (entry 1, to 0x06000000) failed 4 attempts, the "
                                       "last with a reply to an earlier request that came after its 500 ms reply "
                                       "deadline"},
        {DOWNLOAD_FAILURE_PORT_LOST, "the port COM3 (/dev/ttyUSB0) went away during segment 2/3 (entry 1): the "
                                     "adapter was unplugged or its driver stopped; 1 of 3 segments was programmed "
                                     "(entry 2 to 0x08000000) and stays programmed"},
    };
    for (const auto& c : cases) {
        DownloadSummary summary;
        summary.device_answered = true;
        // Entries are sent from 2 down to 0, so entry 1 is segment 2/3, and the one segment
        // already programmed is entry 2. The expected texts rely on both, and on attempt 4 for
        // their "4 attempts".
        summary.status.segment = 1;
        summary.status.segments_programmed = 1;
        summary.status.attempt = 4;
        summary.status.last_failure = c.code;
        const std::string message = download_failed_advice("COM3", "/dev/ttyUSB0", summary);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_NE(message.find("COM3 (/dev/ttyUSB0)"), std::string::npos) << message;
        // A brace left in the message would be a mark of the template that was not filled in.
        EXPECT_EQ(message.find('{'), std::string::npos) << message;
        // Without its first letter, so that it matches both "Flash again" and "flash again" at the
        // very end of the message.
        const std::string end = "lash again";
        EXPECT_EQ(message.compare(message.size() - end.size(), end.size(), end), 0) << message;
    }
}

// What a reason tells of the device and the port, written out here: a reply
// came (malformed, refused, late), and another program reading the port can
// take replies away (none, or part of one).
TEST(FailureReasons, EachReasonTellsWhetherTheDeviceAnsweredAndWhetherAReaderMayBeTheCause) {
    const struct {
        uint32_t code;
        bool answered;
        bool readers;
    } cases[] = {
        {DOWNLOAD_FAILURE_NO_REPLY, false, true},   {DOWNLOAD_FAILURE_MALFORMED_REPLY, true, true},
        {DOWNLOAD_FAILURE_REFUSED, true, false},    {DOWNLOAD_FAILURE_WRITE_FAILED, false, false},
        {DOWNLOAD_FAILURE_CANCELLED, false, false}, {DOWNLOAD_FAILURE_STALE_REPLY, true, false},
        {DOWNLOAD_FAILURE_PORT_LOST, false, false},
    };
    static_assert(std::size(cases) == DOWNLOAD_FAILURE_COUNT - 1, "a case for every reason");
    for (const auto& c : cases) {
        // One attempt failed for the reason, with nothing acknowledged; then the
        // download fails on no reply.
        ProgressTracker tracker({100, 100, 100});
        tracker.update(failed_status(2, 2, 1, c.code), 100);
        EXPECT_EQ(tracker.summary().device_answered, c.answered) << failure_name(c.code);
        DownloadSummary summary = tracker.summary();
        summary.status.last_failure = DOWNLOAD_FAILURE_NO_REPLY;
        const std::string no_reply = download_failed_advice("COM3", "", summary);
        EXPECT_EQ(no_reply.find("never answered") == std::string::npos, c.answered) << no_reply;

        summary.status.last_failure = c.code;
        const std::string message = download_failed_advice("COM3", "", summary, {{4242, "minicom"}});
        EXPECT_EQ(message.find("may have read the replies away: minicom") != std::string::npos, c.readers) << message;
        // The page's words for it, an operator's own.
        ASSERT_NE(failure_reason(c.code), nullptr);
        EXPECT_STRNE(failure_reason(c.code)->page, "");
    }
}

}  // namespace
}  // namespace comflash::tool
