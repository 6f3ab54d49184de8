// The line being typed at a station for --watch=enter: keys arrive in
// chunks as the reader thread got them; CR, LF and CR LF each end one line,
// even when CR and LF come in different chunks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/typed_lines.h"

namespace comflash::tool {
namespace {

struct TypedCase {
    std::vector<std::string> chunks;  // the keys of each look
    std::vector<std::string> lines;   // every line ended, in order
    std::string typing;               // left being typed
};

const TypedCase CASES[] = {
    {{"\n"}, {""}, ""},
    {{"2\n"}, {"2"}, ""},
    {{"2\r"}, {"2"}, ""},
    {{"2\r\n3\n"}, {"2", "3"}, ""},
    {{"2\r", "\n3\r", "\n"}, {"2", "3"}, ""},
    {{"\r\r"}, {"", ""}, ""},
    {{"\n\n"}, {"", ""}, ""},
    {{"\n\r"}, {"", ""}, ""},
    {{"12", "3"}, {}, "123"},
    {{"12\b3\n"}, {"13"}, ""},
    {{"1\x7f\x7f\x7f" "4\n"}, {"4"}, ""},
    {{"\b"}, {}, ""},
    {{"a\x1b[Ab\tc\n"}, {"a[Abc"}, ""},
    {{"/dev/ttyUSB0\r\n", "COM"}, {"/dev/ttyUSB0"}, "COM"},
    {{"\xc3\xa9\n"}, {"\xc3\xa9"}, ""},
};

void PrintTo(const TypedCase& c, std::ostream* out) {
    for (const std::string& chunk : c.chunks) *out << ::testing::PrintToString(chunk) << ' ';
}

class TypedLinesTest : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedLinesTest, EndsALineAtEachEnter) {
    const TypedCase& c = GetParam();
    TypedLines typed;
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks) {
        for (std::string& line : typed.add(chunk)) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(typed.typing(), c.typing);
}

INSTANTIATE_TEST_SUITE_P(Keys, TypedLinesTest, ::testing::ValuesIn(CASES));

TEST(TypedLines, ALineEndedByCrAloneDoesNotSwallowTheNextLineFeedLater) {
    TypedLines typed;
    EXPECT_EQ(typed.add("1\r"), std::vector<std::string>{"1"});
    EXPECT_EQ(typed.add("2"), std::vector<std::string>{});
    EXPECT_EQ(typed.add("\n"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace comflash::tool
