// Text from outside the tool on its way to a terminal (printable) and to a
// spreadsheet (the report's CSV fields).
#include <gtest/gtest.h>

#include "printable_text.h"
#include "report/delimited_text.h"
#include "report/device_record.h"

namespace comflash::tool {
namespace {

// Checks the two ways outside text is made fit for its reader. printable turns control codes, bidi
// controls and malformed UTF-8 into visible \x escapes and leaves other text as it is, while
// delimited_row keeps a spreadsheet from taking a field as a formula. Both tests are tables of
// input and exact expected output, so a new rule needs a row for what changes and one for a near
// neighbour that must not.
TEST(Printable, EscapesWhatCanDriveOrReorderATerminalAndKeepsTheRest) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: \x9b
    // followed directly by 31 would be read as one number.
    const Case cases[] = {
        {"plain ASCII", "ttyUSB0 FT232R", "ttyUSB0 FT232R"},
        {"ESC, BEL, CR, LF, DEL", "\x1b[2J\x1b]0;pwn\a\r\n\x7f", "\\x1b[2J\\x1b]0;pwn\\x07\\x0d\\x0a\\x7f"},
        {"C1 CSI as UTF-8",
         "a\xc2\x9b"
         "31mb",
         "a\\x9b31mb"},
        {"a lone 0x9B byte (CSI on an 8-bit terminal)",
         "a\x9b"
         "31mb",
         "a\\x9b31mb"},
        {"other bytes that are not UTF-8", "\xff\xc3(\xe2\x82", "\\xff\\xc3(\\xe2\\x82"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"right-to-left override U+202E", "abc\xe2\x80\xaegpj.exe", "abc\\xe2\\x80\\xaegpj.exe"},
        {"embedding U+202A and pop U+202C", "\xe2\x80\xaax\xe2\x80\xac", "\\xe2\\x80\\xaax\\xe2\\x80\\xac"},
        {"isolates U+2066 and U+2069", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
        {"neighbours of the bidi controls stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"accents, CJK and emoji stay", "Gr\xc3\xbc\xc3\x9f \xe4\xb8\xb2 \xf0\x9f\x94\x8c",
         "Gr\xc3\xbc\xc3\x9f \xe4\xb8\xb2 \xf0\x9f\x94\x8c"},
        {"U+00A0, just past C1, stays", "\xc2\xa0", "\xc2\xa0"},
    };
    for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.what;
}

// Each field a spreadsheet would run as a formula, in every field that comes
// from outside: the port's name, the image's, the adapter's serial number.
TEST(DeviceRecordCsv, FieldsThatASpreadsheetRunsAsFormulasAreNeutralised) {
    struct Case {
        std::string value;
        std::string field;
    };
    // A risky first character gets an apostrophe before it and the field is quoted, with inner
    // quotes doubled. In a=1 the equals sign is not first, so the field stays bare.
    const Case cases[] = {
        {"=cmd|' /C calc'!A0", "\"'=cmd|' /C calc'!A0\""},
        {"+1+1", "\"'+1+1\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(1)", "\"'@SUM(1)\""},
        {"\t=1", "\"'\t=1\""},
        {"\r=1", "\"'\r=1\""},
        {"=\"q\",x", "\"'=\"\"q\"\",x\""},
        {"a=1", "a=1"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        DeviceRecord r;
        r.port = c.value;
        r.image = c.value;
        r.usb_serial = c.value;
        const std::string row = delimited_row(r, ',');
        // time,station,tool_version,port,device,usb_serial,image,...
        const std::string expected = ",,," + c.field + ",," + c.field + "," + c.field + ",0,";
        // Only the start of the row is compared, so columns after these can change without
        // breaking the test.
        EXPECT_EQ(row.substr(0, expected.size()), expected) << c.value;
    }
}

}  // namespace
}  // namespace comflash::tool
