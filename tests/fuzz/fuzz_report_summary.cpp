// What `comflash report` prints for a report file: the input is the file's
// text, read by read_report and summed by summarise_reports.
//
// The text summary is printable whatever the records hold: UTF-8 with no
// control character but the line ends, no C1 code point and no
// bidirectional control; every line of a table is as wide as its heading
// (the columns line up). The JSON summary parses, and its totals add up.
#include <cstdint>
#include <string>

#include "image_model.h"
#include "json_line.h"
#include "report/report_file.h"
#include "report/report_summary.h"

using namespace comflash::tool;
using comflash::fuzz::check;

namespace {

// Checks that `text` is UTF-8 made of printable characters and line ends.
void check_printable(const std::string& text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (size_t i = 0; i < text.size();) {
        const unsigned lead = byte(i);
        if (lead < 0x80) {
            check(lead == '\n' || (lead >= 0x20 && lead != 0x7F), "no ASCII control character but the line end");
            ++i;
            continue;
        }
        size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        check(lead >= 0xC2 && lead <= 0xF4 && i + length <= text.size(), "a whole UTF-8 sequence");
        char32_t code = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < length; ++k) {
            check((byte(i + k) & 0xC0) == 0x80, "UTF-8 continuation bytes");
            code = (code << 6) | (byte(i + k) & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        check(code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF), "well-formed UTF-8");
        check(code > 0x9F, "no C1 control");
        check(!(code >= 0x202A && code <= 0x202E) && !(code >= 0x2066 && code <= 0x2069), "no bidirectional control");
        i += length;
    }
}

size_t columns(const std::string& line) {
    size_t n = 0;
    for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Each table (a block after an empty line, up to the next one) but the
// failure reasons: every line as wide as the heading.
void check_tables(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        check(end != std::string::npos, "the summary ends with a line end");
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].empty() || lines[i + 1] == "failure reasons") continue;
        const size_t width = columns(lines[i + 1]);
        for (size_t k = i + 2; k < lines.size() && !lines[k].empty(); ++k) {
            check(columns(lines[k]) == width, "a table's rows are as wide as its heading");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ReportContents contents;
    read_report("fuzz\x1b[2J.jsonl", text, contents);
    const ReportSummary summary = summarise_reports({"fuzz\x1b[2J.jsonl"}, contents);

    const std::string out = report_summary_text(summary);
    check_printable(out);
    check_tables(out);

    const Json json = Json::parse(to_json_line(report_summary_json(summary)), nullptr, false);
    check(!json.is_discarded() && json.is_object(), "the JSON summary parses");
    check(json["devices"] == summary.all.ok + summary.all.failed + summary.all.interrupted, "the totals add up");
    check(json["records"] == contents.entries.size(), "every record is counted");
    unsigned started = 0;
    for (const ReportEntry& e : contents.entries) started += e.started;
    check(summary.all.devices + started >= contents.entries.size() && summary.all.devices <= contents.entries.size(),
          "each device is a record: an end, or a start nothing ended");
    return 0;
}
