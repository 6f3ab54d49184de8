// Argument values the tool reads: ports, keys, hex numbers; the exit-code
// mapping; the JSON it writes and reads back; Windows command lines.
#include <comflash.h>
#include <gtest/gtest.h>

#include <cstring>

#include "exit_codes.h"
#include "flash/flash_event.h"
#include "flash/result_advice.h"
#include "hex.h"
#include "image/aes_key.h"
#include "json_line.h"
#include "os/windows_command_line.h"
#include "port_argument.h"
#include "ports/port_report.h"

namespace comflash::tool {
namespace {

// Checks the text the tool takes in and puts out: port arguments, keys, numbers, JSON lines, exit
// codes and command lines. Many tests run a table of inputs, refused ones among them, through one
// function, so a new rule usually means a new row. The flash event tests follow the path between a
// child process and its parent: to_json makes an object of an event, to_json_line a line of the
// object, and read_flash_event_line an event again. The lines are compared as exact text, so a
// change of a field's name, place or null shows here.
TEST(ExitCodes, OneDistinctCodePerLibraryResult) {
    struct Case {
        uint32_t result;
        const char* name;
        int exit_code;
    };
    // The last two results have no name of their own: their label is the value in eight hex
    // digits, and both share exit code 15.
    const Case cases[] = {
        {RESULT_OK, "RESULT_OK", 0},
        {RESULT_INVALID_IMAGE, "RESULT_INVALID_IMAGE", 10},
        {RESULT_INVALID_ARGUMENT, "RESULT_INVALID_ARGUMENT", 11},
        {RESULT_PORT_OPEN_FAILED, "RESULT_PORT_OPEN_FAILED", 12},
        {RESULT_DOWNLOAD_FAILED, "RESULT_DOWNLOAD_FAILED", 13},
        {RESULT_BUSY, "RESULT_BUSY", 14},
        {0xBABF0006u, "0xBABF0006", 15},
        {1u, "0x00000001", 15},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(result_label(c.result), c.name);
        EXPECT_EQ(to_int(exit_code_for_result(c.result)), c.exit_code) << c.name;
    }
    // The tool's own codes stay apart from the library's.
    for (ExitCode own : {ExitCode::usage, ExitCode::file_error, ExitCode::ports_failed, ExitCode::interrupted}) {
        // A script has to tell a fault of the tool from a result of the library by the number
        // alone, so no code may serve for both.
        for (const Case& c : cases) EXPECT_NE(to_int(own), c.exit_code);
    }
    // 130 is 128 plus 2, the number of SIGINT, which is how shells report a program stopped by
    // Ctrl+C.
    EXPECT_NE(exit_code_table().find("130"), std::string::npos);
}

TEST(PortArgument, NumbersAndPaths) {
    struct Case {
        const char* text;
        bool paths;
        bool ok;
        unsigned number;
        const char* path;
    };
    // Numbers run from 1 to 255, with or without COM in either case, and without leading zeros.
    // Where paths are allowed, a bare "COM" is taken as a path, while "COM0" and "COMx" are
    // refused instead of being opened as files.
    const Case cases[] = {
        {"7", true, true, 7, ""},
        {"COM7", true, true, 7, ""},
        {"com12", false, true, 12, ""},
        {"255", false, true, 255, ""},
        {"1", false, true, 1, ""},
        {"0", true, false, 0, ""},
        {"256", true, false, 0, ""},
        {"COM0", true, false, 0, ""},
        {"07", true, false, 0, ""},
        {"COM", true, true, 0, "COM"},
        {"COMx", true, false, 0, ""},
        {"", true, false, 0, ""},
        {"/dev/ttyUSB0", true, true, 0, "/dev/ttyUSB0"},
        {"/dev/ttyUSB0", false, false, 0, ""},
        {"./pty", true, true, 0, "./pty"},
    };
    for (const Case& c : cases) {
        PortArgument port;
        std::string error;
        const bool ok = parse_port(c.text, c.paths, port, error);
        EXPECT_EQ(ok, c.ok) << "'" << c.text << "' " << error;
        // A refused argument must come with a reason. Number and path are compared only after a
        // successful parse.
        if (!ok || !c.ok) {
            if (!ok) {
                EXPECT_FALSE(error.empty());
            }
            continue;
        }
        // Number and path exclude each other: a path leaves the number at 0, which is no valid
        // port, and a number leaves the path empty.
        EXPECT_EQ(port.number, c.number) << c.text;
        EXPECT_EQ(port.path, c.path) << c.text;
    }
}

TEST(PortArgument, PathsBorrowAFreeEnvironmentSlot) {
    // The function given tells whether a number is taken. The highest free one is chosen: with 250
    // and above taken that is 249. When all are taken the answer is still 255, so the caller gets
    // a number in every case.
    EXPECT_EQ(choose_port_number([](uint8_t) { return false; }), 255);
    EXPECT_EQ(choose_port_number([](uint8_t n) { return n >= 250; }), 249);
    EXPECT_EQ(choose_port_number([](uint8_t) { return true; }), 255);
    EXPECT_EQ(port_environment_name(7), "COMFLASH_COM7");
}

TEST(AdapterLatency, TheDriversTextAndWhenItIsWorthAWord) {
    // The whole text has to be a plain decimal number from 0 to 255: a sign, a space, a leading
    // zero or a letter makes it unknown and is not skipped.
    const std::pair<const char*, std::optional<uint32_t>> texts[] = {
        {"16", 16u}, {"1", 1u}, {"0", 0u}, {"255", 255u}, {"256", std::nullopt}, {"", std::nullopt},
        {"x16", std::nullopt}, {"16 ", std::nullopt}, {"-1", std::nullopt}, {"0016", std::nullopt},
    };
    for (const auto& [text, value] : texts) EXPECT_EQ(parse_latency_timer(text), value) << text;

    // An unknown latency gives no warning, and neither does one of 2 ms; 3 ms is the first value
    // that does.
    EXPECT_EQ(latency_timer_warning("COM7", std::nullopt), "");
    EXPECT_EQ(latency_timer_warning("COM7", AdapterLatency{2, "lower it"}), "");
    const std::string said = latency_timer_warning("COM7", AdapterLatency{3, "lower it"});
    // rfind with position 0 can match only at the start, so this asks whether the warning begins
    // with the text.
    EXPECT_EQ(said.rfind("COM7: its USB adapter holds every reply back for up to 3 ms (its latency timer)", 0), 0u)
        << said;
    // The remedy is the adapter's own text, put into the warning unchanged.
    EXPECT_NE(said.find("; to set it to 1 ms: lower it"), std::string::npos) << said;
}

TEST(AesKeyText, HexAndKeyFiles) {
    const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    struct Case {
        std::string content;
        bool ok;
    };
    // A key file holds either 32 hex digits, with white space allowed around but not between them,
    // or exactly 16 raw bytes. The row with 0x is 32 characters long as well, so it is the x that
    // gets it refused. The raw key starts with a zero byte, which is why its string is built with
    // an explicit length.
    const Case cases[] = {
        {"00112233445566778899aabbccddeeff", true},
        {"00112233445566778899AABBCCDDEEFF\n", true},
        {"  00112233445566778899aabbccddeeff\r\n", true},
        {std::string(reinterpret_cast<const char*>(expected), 16), true},  // 16 raw bytes
        {"00112233445566778899aabbccddeef", false},                        // 31 digits
        {"00112233445566778899aabbccddeeff00", false},
        {"0x112233445566778899aabbccddeeff", false},
        {"00112233 445566778899aabbccddeeff", false},
        {std::string(17, 'k'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        AesKey key;
        const std::vector<uint8_t> bytes(c.content.begin(), c.content.end());
        EXPECT_EQ(parse_key_file(bytes, key), c.ok) << "'" << c.content << "'";
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(key.data(), expected, 16)) << c.content;
        }
    }
    AesKey key;
    EXPECT_TRUE(parse_key_hex("00112233445566778899aabbccddeeff", key));
    EXPECT_FALSE(parse_key_hex(std::string(reinterpret_cast<const char*>(expected), 16), key))
        << "raw bytes only from a file";
}

TEST(Hex, InformationValue) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    // Up to 16 digits are accepted, with or without 0x. The row with 17 digits is 2 to the power
    // of 64, one more than the largest value that fits.
    const Case cases[] = {
        {"0102030405060708", true, 0x0102030405060708u},
        {"0x0102030405060708", true, 0x0102030405060708u},
        {"ffffffffffffffff", true, UINT64_MAX},
        {"7", true, 7},
        {"10000000000000000", false, 0},
        {"", false, 0},
        {"0x", false, 0},
        {"-1", false, 0},
        {"12 34", false, 0},
        {"0g", false, 0},
    };
    for (const Case& c : cases) {
        // 42 stands for what the caller had before: a refused text must leave it untouched.
        uint64_t value = 42;
        EXPECT_EQ(parse_hex_u64(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 42u) << c.text;
    }
    // All 16 digits are written, including the zero in front.
    EXPECT_EQ(hex64(0x0102030405060708u), "0x0102030405060708");
}

TEST(Json, StringsAreAlwaysValidAndReadBack) {
    // Each byte that is not valid UTF-8 becomes U+FFFD; a sequence cut short
    // at the end becomes one.
    const std::string tricky = std::string("a\"b\\c\n\t\x01") + "\xC3\xA9" + "\xFF" + "\xE2\x82";
    const std::string quoted = to_json_line(Json(tricky));
    // ASCII only: what is not is written as \uXXXX, so that no string can drive a terminal.
    EXPECT_EQ(quoted, "\"a\\\"b\\\\c\\n\\t\\u0001\\u00e9\\ufffd\\ufffd\"");

    Json o;
    o["text"] = tricky;
    // Larger than a signed 32-bit number can hold, so a narrowing on the way out or back would
    // change it.
    o["n"] = uint64_t(3133079556u);
    o["ok"] = true;
    o["neg"] = -1;
    o["none"] = nullptr;
    const std::optional<Json> fields = parse_flat_object(to_json_line(o));
    ASSERT_TRUE(fields.has_value()) << to_json_line(o);
    // Sorted by name, "n" would be first.
    EXPECT_EQ(fields->begin().key(), "text") << "keys stay in the order they were added";
    EXPECT_TRUE(fields->at("text").is_string());
    // The two broken places come back as EF BF BD, the UTF-8 form of U+FFFD: the line is valid,
    // but the original bytes are lost.
    EXPECT_EQ(fields->at("text").get<std::string>(), "a\"b\\c\n\t\x01\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(to_json_line(fields->at("n")), "3133079556");
    EXPECT_TRUE(fields->at("ok").is_boolean());
    EXPECT_EQ(to_json_line(fields->at("neg")), "-1");
    EXPECT_TRUE(fields->at("none").is_null());

    // The raw string passes the backslashes on to the parser. The two escapes d83d and de00 are a
    // surrogate pair for the single character U+1F600, which takes four bytes in UTF-8 and not two
    // times three.
    const std::optional<Json> escaped = parse_flat_object(R"({"s":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->at("s").get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Json, RefusesWhatIsNotAFlatObject) {
    // Among the refused are a nested object, a comma before the closing brace, text after it, an
    // escape JSON does not have, half a surrogate pair and an unescaped line break inside a
    // string.
    for (const char* text : {"", "{", "[]", R"({"a":{}})", R"({"a":1,})", R"({"a":1} x)", R"({"a":"\x"})",
                             R"({"a":01x})", R"({"a":"\ud83d"})", "{\"a\":\"\n\"}", "plain text"}) {
        EXPECT_FALSE(parse_flat_object(text).has_value()) << text;
    }
    // An object without fields is a valid result and not the same as no result; white space around
    // it does no harm.
    EXPECT_TRUE(parse_flat_object(" { } ").has_value());
}

// What a child writes, as its parent reads it back.
FlashEvent through_json(const FlashEvent& event) {
    // Goes through the text of the line, not just the object, so that quoting and number formats
    // are part of the trip.
    std::optional<FlashEvent> back = read_flash_event_line(to_json_line(to_json(event)));
    EXPECT_TRUE(back.has_value());
    // EXPECT_TRUE does not stop the function, and reading an empty optional would be undefined.
    // The tick returned instead makes the caller's std::get throw, which ends that test as failed.
    if (!back) return DisplayTick{};
    return std::move(*back);
}

TEST(FlashEvents, ResultEventCarriesTheExitCodeAndWhatTheDownloadCameTo) {
    DownloadSummary summary;
    // Entry 1 is the second to be sent, hence "segment 2/3" in the message. The message takes its
    // 10 attempts from the attempt at this segment, while failed_attempts counts 11 for the whole
    // download.
    summary.status.segment = 1;
    summary.status.segments_programmed = 1;
    summary.status.failed_attempts = 11;
    summary.status.attempt = 10;
    summary.status.last_failure = DOWNLOAD_FAILURE_REFUSED;
    const FlashEvent failed = through_json(completed_event("COM3", RESULT_DOWNLOAD_FAILED, 5500, "", summary));
    // std::get throws when the line was read as another kind of event, so it checks the kind too.
    const auto& f = std::get<DownloadFinished>(failed);
    EXPECT_EQ(f.result, "RESULT_DOWNLOAD_FAILED");
    EXPECT_EQ(f.code, RESULT_DOWNLOAD_FAILED);
    EXPECT_EQ(f.exit_code, 13);
    EXPECT_EQ(f.elapsed_ms, 5500u);
    EXPECT_EQ(f.failure, "refused");
    EXPECT_EQ(f.segments_programmed, 1u);
    EXPECT_EQ(f.failed_attempts, 11u);
    EXPECT_NE(f.message.find("refused segment 2/3 (entry 1, to 0x06000000) in 10 attempts"), std::string::npos)
        << f.message;

    summary.status.last_failure = DOWNLOAD_FAILURE_CANCELLED;
    const FlashEvent stopped = through_json(interrupted_event("/dev/pts/1", 10, "/dev/pts/1", summary, true));
    const auto& i = std::get<DownloadFinished>(stopped);
    EXPECT_EQ(i.result, "interrupted");
    EXPECT_EQ(i.exit_code, 130);
    // A stop by the user is no result of the library, so there is no code, only the word
    // "interrupted" and the exit code.
    EXPECT_FALSE(i.code.has_value());
    EXPECT_EQ(i.failure, "cancelled");
    EXPECT_EQ(i.segments_programmed, 1u);

    // Success leaves both failure and message empty, even though the event is of the same type as
    // a failed one.
    const FlashEvent ok = through_json(completed_event("COM3", RESULT_OK, 3000, "", DownloadSummary{}));
    EXPECT_TRUE(std::get<DownloadFinished>(ok).failure.empty());
    EXPECT_TRUE(std::get<DownloadFinished>(ok).message.empty());
    // The cause comes from trying the port again: here one that cannot exist.
    const std::string advice = result_advice(RESULT_PORT_OPEN_FAILED, "COM7", "/no-such-folder/tty");
    // Position 0: the advice has to start with the port, the device and the cause.
    EXPECT_EQ(advice.find("cannot open COM7 (/no-such-folder/tty): no such port"), 0u) << advice;
    EXPECT_TRUE(result_advice(RESULT_OK, "COM7", "").empty());
}

// Where a stop found the download: the status names the segment being sent,
// and keeps naming it in the pause after it, once it is programmed.
TEST(FlashEvents, InterruptedAdviceSaysWhereTheDownloadStopped) {
    struct Case {
        uint32_t segment;
        uint32_t programmed;
        const char* says;
    };
    // An entry's place in the send order is 3 minus its index. With fewer segments programmed than
    // that place, the stop came during the segment; with as many, after it. Entry 1 has place 2:
    // with 1 programmed it was being sent, with 2 it was done and 3/3 had not begun.
    const Case cases[] = {
        {DOWNLOAD_SEGMENT_NONE, 0, "was stopped before its first segment; nothing was programmed:"},
        {2, 0, "was stopped during segment 1/3 (entry 2, to 0x08000000); nothing was programmed:"},
        {2, 1, "was stopped after segment 1/3 (entry 2, to 0x08000000), before 2/3; 1 of 3 segments was programmed"},
        {1, 1, "was stopped during segment 2/3 (entry 1, to 0x06000000); 1 of 3 segments was programmed"},
        {1, 2, "was stopped after segment 2/3 (entry 1, to 0x06000000), before 3/3; 2 of 3 segments were programmed"},
        {0, 2, "was stopped during segment 3/3 (entry 0, to 0x03000000); 2 of 3 segments were programmed"},
        {0, 3, "was stopped in the pause after its last segment; all 3 segments were programmed"},
    };
    for (const Case& c : cases) {
        DownloadSummary summary;
        summary.status.segment = c.segment;
        summary.status.segments_programmed = c.programmed;
        const std::string advice = interrupted_advice("COM3", "", summary, true);
        EXPECT_NE(advice.find(c.says), std::string::npos) << advice;
    }
}

TEST(FlashEvents, ProgressAndRetryKeepEveryFigureThroughJson) {
    DownloadProgress p;
    p.port = "COM4";
    p.elapsed_ms = 1234;
    p.percent = 42;
    // Entry 0 is a real entry, so it must come back as 0 and not as no entry.
    p.entry = 0;
    p.segments_programmed = 2;
    // Both byte counts are beyond a signed 32-bit number, which holds up to 2147483647.
    p.bytes_done = 4000000000u;
    p.bytes_total = 4100000000u;
    p.attempt = 3;
    p.failed_attempts = 2;
    p.last_failure = "malformed-reply";
    p.eta_ms = 9876;
    const auto back = std::get<DownloadProgress>(through_json(p));
    EXPECT_EQ(back.port, p.port);
    EXPECT_EQ(back.elapsed_ms, p.elapsed_ms);
    EXPECT_EQ(back.percent, p.percent);
    EXPECT_EQ(back.entry, p.entry);
    EXPECT_EQ(back.segments_programmed, p.segments_programmed);
    EXPECT_EQ(back.bytes_done, p.bytes_done);
    EXPECT_EQ(back.bytes_total, p.bytes_total);
    EXPECT_EQ(back.attempt, p.attempt);
    EXPECT_EQ(back.failed_attempts, p.failed_attempts);
    EXPECT_EQ(back.last_failure, p.last_failure);
    EXPECT_EQ(back.eta_ms, p.eta_ms);
    // Before the first attempt: no segment, no estimate.
    DownloadProgress first;
    first.port = "COM4";
    const auto starting = std::get<DownloadProgress>(through_json(first));
    // No entry is written as null and read back as empty; a 0 would claim that the segment of
    // entry 0 is being sent.
    EXPECT_FALSE(starting.entry.has_value());
    EXPECT_FALSE(starting.eta_ms.has_value());

    const auto retry = std::get<DownloadRetry>(through_json(DownloadRetry{"COM4", 2, 1, 1, "no-reply"}));
    EXPECT_EQ(retry.entry, 2u);
    EXPECT_EQ(retry.attempt, 1u);
    EXPECT_EQ(retry.failed_attempts, 1u);
    EXPECT_EQ(retry.reason, "no-reply");
}

// "segment" is the place in the send order, 1 to 3; "entry" the table index.
TEST(FlashEvents, SegmentCountsInSendOrderAndEntryIsTheTableIndex) {
    // The segment is 3 minus the entry, and the two agree for none of the three entries, so
    // exchanging them fails in every row.
    const struct {
        uint32_t entry;
        int segment;
    } cases[] = {{2, 1}, {1, 2}, {0, 3}};
    for (const auto& c : cases) {
        DownloadProgress p;
        p.entry = c.entry;
        const Json progress = to_json(p);
        EXPECT_EQ(progress.at("segment"), c.segment) << c.entry;
        EXPECT_EQ(progress.at("entry"), c.entry);
        const Json retry = to_json(DownloadRetry{"COM4", c.entry, 1, 1, "refused"});
        EXPECT_EQ(retry.at("segment"), c.segment) << c.entry;
        EXPECT_EQ(retry.at("entry"), c.entry);
    }
    // Without an entry the segment has to be null as well, since counting from a missing entry
    // taken as 0 would give segment 3.
    const Json none = to_json(DownloadProgress{});
    EXPECT_TRUE(none.at("segment").is_null());
    EXPECT_TRUE(none.at("entry").is_null());
}

// The lines scripts and the station read, to the byte: every field in its
// place, empty texts and unknown figures as null where the line says so.
TEST(FlashEvents, EachEventWritesItsLineToTheByte) {
    // The values are given by position, so a field added or moved in the struct shifts those after
    // it, and the lines below have to be checked with it.
    DownloadProgress progress{"COM4", 1234, 42, 1, 1, 4000000000u, 4100000000u, 3, 2, "malformed-reply", 9876};
    DownloadFinished finished{"COM3", "RESULT_DOWNLOAD_FAILED", 10u, true, 13, 5500, "refused", 1, 11, "m"};
    // Empty texts differ by field: a warning, a last_failure and a result's failure become null,
    // while a device, a retry's reason and a message stay "". Entry 7 is outside the table, so it
    // is written as it is, with a null segment. In the summary, the port with exit code 0 counts
    // as succeeded and the other is listed as failed.
    const struct {
        FlashEvent event;
        const char* line;
    } cases[] = {
        {DownloadStarted{"COM3", "/dev/ttyS2", "a.bin", 96, 7, 6500, 6600, ""}, R"({"event":"start","port":"COM3","device":"/dev/ttyS2","image":"a.bin","image_length":96,"library_estimate_s":7,"model_ms":6500,"expected_ms":6600,"warning":null})"},
        {DownloadStarted{"COM3", "", "a.bin", 96, 7, 6500, 6600, "minicom has it open"}, R"({"event":"start","port":"COM3","device":"","image":"a.bin","image_length":96,"library_estimate_s":7,"model_ms":6500,"expected_ms":6600,"warning":"minicom has it open"})"},
        {progress, R"({"event":"progress","port":"COM4","elapsed_ms":1234,"percent":42,"segment":2,"entry":1,"segments_programmed":1,"bytes_done":4000000000,"bytes_total":4100000000,"attempt":3,"failed_attempts":2,"last_failure":"malformed-reply","eta_ms":9876})"},
        {DownloadProgress{"COM4", 0, 0, std::nullopt, 0, 0, 0, 0, 0, "", std::nullopt}, R"({"event":"progress","port":"COM4","elapsed_ms":0,"percent":0,"segment":null,"entry":null,"segments_programmed":0,"bytes_done":0,"bytes_total":0,"attempt":0,"failed_attempts":0,"last_failure":null,"eta_ms":null})"},
        {DownloadRetry{"COM4", 2, 1, 1, "no-reply"}, R"({"event":"retry","port":"COM4","segment":1,"entry":2,"attempt":1,"failed_attempts":1,"reason":"no-reply"})"},
        {DownloadRetry{"COM4", 7, 1, 1, ""}, R"({"event":"retry","port":"COM4","segment":null,"entry":7,"attempt":1,"failed_attempts":1,"reason":""})"},
        {finished, R"({"event":"result","port":"COM3","result":"RESULT_DOWNLOAD_FAILED","code":10,"accepted":true,"exit_code":13,"elapsed_ms":5500,"failure":"refused","segments_programmed":1,"failed_attempts":11,"message":"m"})"},
        {DownloadFinished{"COM3", "interrupted", std::nullopt, true, 130, 10, "", 0, 0, ""}, R"({"event":"result","port":"COM3","result":"interrupted","code":null,"accepted":true,"exit_code":130,"elapsed_ms":10,"failure":null,"segments_programmed":0,"failed_attempts":0,"message":""})"},
        {FlashError{"COM3", 3, "cannot read a.bin"}, R"({"event":"error","port":"COM3","exit_code":3,"message":"cannot read a.bin"})"},
        {ChildOutput{"COM3", "text"}, R"({"event":"output","port":"COM3","text":"text"})"},
        {RunSummary{{{"COM3", "RESULT_OK", 10, 0, ""}, {"COM4", "RESULT_DOWNLOAD_FAILED", 20, 13, "m"}}, false, 13},
         R"({"event":"summary","ports":2,"succeeded":1,"failed":1,"failed_ports":["COM4"],"interrupted":false,"exit_code":13})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json_line(to_json(c.event)), c.line);
        // A parent reads back what a child writes; the output and the summary are its own.
        const bool read = !std::holds_alternative<ChildOutput>(c.event) && !std::holds_alternative<RunSummary>(c.event);
        const std::optional<FlashEvent> back = read_flash_event_line(c.line);
        ASSERT_EQ(back.has_value(), read) << c.line;
        if (back) {
            // Writing the event again and comparing the lines shows any field the reader dropped
            // or put in the wrong place.
            EXPECT_EQ(to_json_line(to_json(*back)), c.line);
        }
    }
    // These two events have no line of their own; null is how to_json says so.
    EXPECT_TRUE(to_json(PortEnded{"COM3", "no result", true}).is_null());
    EXPECT_TRUE(to_json(DisplayTick{}).is_null());
}

// A child's line is read, never trusted: a field missing or of another type
// reads as none, and an end without an exit code as the tool's own fault.
TEST(FlashEvents, FieldsOfTheWrongTypeReadAsNone) {
    // Every field has a wrong type or range, yet the line still counts as a result event: the port
    // and the failure read as empty, -4 ms as 0, 1.5 as no code, and 1 as not accepted, because it
    // is a number and no boolean.
    const auto finished = read_flash_event_line(
        R"({"event":"result","port":7,"exit_code":"13","elapsed_ms":-4,"failure":true,"code":1.5,"accepted":1})");
    ASSERT_TRUE(finished.has_value());
    const auto& f = std::get<DownloadFinished>(*finished);
    EXPECT_EQ(f.port, "");
    EXPECT_EQ(f.exit_code, to_int(ExitCode::internal_error));
    EXPECT_EQ(f.elapsed_ms, 0u);
    EXPECT_TRUE(f.failure.empty());
    EXPECT_FALSE(f.code.has_value());
    EXPECT_FALSE(f.accepted);
    // 1e300 is a valid JSON number, but far outside an int, and converting such a value in C++ is
    // undefined. It therefore has to be treated like a missing exit code.
    const auto error = read_flash_event_line(R"({"event":"error","exit_code":1e300})");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(std::get<FlashError>(*error).exit_code, to_int(ExitCode::internal_error));
    // 4294967338 is 2 to the power of 32 plus 42, so its lowest 32 bits give 42. The entry is text
    // and is not converted, even though it holds a digit.
    const auto progress = read_flash_event_line(R"({"event":"progress","entry":"1","percent":4294967338})");
    ASSERT_TRUE(progress.has_value());
    EXPECT_FALSE(std::get<DownloadProgress>(*progress).entry.has_value());
    EXPECT_EQ(std::get<DownloadProgress>(*progress).percent, 42u);  // cut to the field's width
    // The first two name real events, but ones that only a parent writes, so a child's line with
    // them is refused like one with no event or with no JSON at all.
    for (const char* line : {R"({"event":"output","text":"t"})", R"({"event":"summary"})", R"({"port":"a"})",
                             R"({"event":1})", "not json"}) {
        EXPECT_FALSE(read_flash_event_line(line).has_value()) << line;
    }
}

TEST(WindowsCommandLine, QuotesAsTheRuntimeSplits) {
    struct Case {
        const char* argument;
        const char* quoted;
    };
    // Backslashes are literal unless a quote follows them. Before a quote in the argument, each is
    // doubled and one more is added: one backslash and a quote become three backslashes and a
    // quote. An empty argument needs its pair of quotes, or it would vanish from the line.
    const Case cases[] = {
        {"flash", "flash"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\dir\\", "C:\\dir\\"},              // no quotes needed: backslashes stay
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // doubled before the closing quote
        {"a\\\"b", "\"a\\\\\\\"b\""},            // backslash before a quote
        {"tab\there", "\"tab\there\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
    // Arguments are joined by single spaces, and only the one with a space in it is quoted, so the
    // program gets the same six back.
    EXPECT_EQ(windows_command_line({"comflash.exe", "flash", "--port", "3", "--", "my image.bin"}),
              "comflash.exe flash --port 3 -- \"my image.bin\"");
}

}  // namespace
}  // namespace comflash::tool
