// The sum of report records: tallies per group, the seconds' median and
// 95th percentile, and the summary as text tables and as JSON.
#include "report/report_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "printable_text.h"

namespace comflash::tool {

namespace {

// Interrupted is tested first and each device lands in exactly one of the three counts, so they
// add up to devices.
void tally(ReportTally& tally, const DashboardRecord& device) {
    ++tally.devices;
    if (device.interrupted) ++tally.interrupted;
    else if (device.ok) ++tally.ok;
    else ++tally.failed;
}

Json tally_json(const ReportTally& t) {
    return Json{{"devices", t.devices},
                {"ok", t.ok},
                {"failed", t.failed},
                {"interrupted", t.interrupted},
                {"yield_percent", yield_percent(t.ok, t.devices)}};
}

std::string percent_text(const ReportTally& t) {
    // Guards the division below. Interrupted devices lower the yield as failed ones do: 8 OK, 1
    // failed and 1 interrupted give "80.0 %".
    if (t.devices == 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f %%", t.ok * 100.0 / t.devices);
    return text;
}

// Seconds to the millisecond; past a billion (no download takes that long,
// but a record may say so) in powers of ten, so that the figure stays whole
// and keeps its unit.
std::string seconds_text(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, seconds < 1e9 ? "%.3f s" : "%.3e s", seconds);
    return text;
}

// Seconds to the millisecond in JSON, where that rounding stays finite.
Json seconds_json(const std::optional<double>& seconds) {
    // Rounding to the millisecond multiplies by 1000, which overflows for a figure such as 1e306;
    // that one is passed on unrounded.
    if (seconds && !std::isfinite(*seconds * 1000)) return Json(*seconds);
    return rounded_seconds(seconds);
}

// The columns a text takes on a terminal: one per character (printable()
// has left only printable ones, in UTF-8).
size_t display_width(const std::string& text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter takes one column.
    return size_t(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A text wider than `width` is returned whole, never cut.
std::string padded(const std::string& text, size_t width, bool right = false) {
    const size_t shown = display_width(text);
    const std::string pad(shown < width ? width - shown : 0, ' ');
    return right ? pad + text : text + pad;
}

// One table: a heading, then a row per group. The names (one or more
// columns of outside text) are printable and padded to the widest, the
// figures right-aligned under their headings, each column as wide as its
// widest entry.
void table(std::string& out, const std::vector<std::string>& headings,
           const std::vector<std::pair<std::vector<std::string>, ReportTally>>& rows) {
    const std::vector<std::string> figure_headings = {"devices", "OK", "failed", "interrupted", "yield"};
    std::vector<std::vector<std::string>> cells;
    for (const auto& [names, t] : rows) {
        std::vector<std::string> line;
        for (const std::string& name : names) line.push_back(printable(name));
        // The order must follow figure_headings above, since cells and headings are matched by
        // position only.
        for (unsigned n : {t.devices, t.ok, t.failed, t.interrupted}) line.push_back(std::to_string(n));
        line.push_back(percent_text(t));
        cells.push_back(line);
    }
    std::vector<std::string> heading_line = headings;
    heading_line.insert(heading_line.end(), figure_headings.begin(), figure_headings.end());
    std::vector<size_t> widths;
    // Widths start from the headings and grow with the cells. Each row must bring as many names as
    // `headings` has, or the loop below would index past the end of widths.
    for (const std::string& heading : heading_line) widths.push_back(display_width(heading));
    for (const auto& line : cells) {
        for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], display_width(line[i]));
    }
    const auto print = [&](const std::vector<std::string>& line) {
        std::string text;
        for (size_t i = 0; i < line.size(); ++i) {
            text += (i == 0 ? "" : "  ") + padded(line[i], widths[i], i >= headings.size());
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    };
    out += "\n";
    print(heading_line);
    for (const auto& line : cells) print(line);
}

}  // namespace

ReportSummer::ReportSummer(bool keep_devices) : keep_devices_(keep_devices) {}

// A started record is held back until its end is known, so a download that left a start and an end
// adds 2 to records but 1 to devices. Entries must come in file order for the pairs to be found.
void ReportSummer::add(const ReportEntry& e) {
    ++summary_.records;
    // A started record is ended by the record with its download_id; one of
    // an older tool, without an id, by the next record without one of its
    // station and port in its file. Another start in its place means it was
    // interrupted.
    if (e.download_id) {
        const auto it = open_by_id_.find(*e.download_id);
        if (it != open_by_id_.end()) {
            // The earlier start is counted as interrupted when a second start has the same id. It
            // is erased either way, because emplace below does nothing while the key is still
            // present.
            if (e.started) count(it->second, true);
            open_by_id_.erase(it);
        }
        // An end record whose start was not seen is counted all the same.
        if (e.started) open_by_id_.emplace(*e.download_id, e);
        else count(e, false);
        return;
    }
    // The file is part of the key, so a start in one file is not ended by a record in another.
    const auto key = std::make_tuple(e.file, e.station, e.port);
    const auto it = open_.find(key);
    if (it != open_.end()) {
        if (e.started) count(it->second, true);
        open_.erase(it);
    }
    if (e.started) open_.emplace(key, e);
    else count(e, false);
}

void ReportSummer::count(const ReportEntry& e, bool interrupted) {
    DashboardRecord d;
    d.time = e.time;
    d.station = e.station;
    d.port = e.port;
    if (e.device_number) d.device = unsigned(*e.device_number);
    d.interrupted = interrupted;
    d.ok = !interrupted && e.ok();
    // The most specific reason wins: the recorded failure, then the result's name, then "unknown".
    // An OK device gets an empty reason.
    d.failure = interrupted ? "interrupted" : d.ok ? "" : e.failure ? *e.failure : e.result ? *e.result : "unknown";
    // write_started leaves a DownloadOutcome's initial 0 in the seconds of a started record;
    // counted as a time, it would pull the median down. Failed downloads do keep theirs.
    if (!interrupted) d.seconds = e.seconds;
    d.image = e.image;

    ReportSummary& s = summary_;
    tally(s.all, d);
    tally(s.by_station[d.station], d);
    tally(s.by_port[{d.station, d.port}], d);
    // The digest is part of the key, so an image rebuilt under the same path gets a row of its
    // own.
    tally(s.by_image[{e.image_sha256, e.image}], d);
    // The first 13 characters are the date and hour, YYYY-MM-DDTHH; the outputs add ":00Z" to
    // them. A shorter time is taken whole.
    tally(s.by_hour[d.time.substr(0, 13)], d);
    if (!d.ok) ++s.failures[d.failure];
    if (d.seconds) seconds_.push_back(*d.seconds);
    // Times are compared as text, which gives time order only while they share one fixed-width
    // form.
    if (s.first_time.empty() || d.time < s.first_time) s.first_time = d.time;
    if (s.last_time.empty() || d.time >= s.last_time) s.last_time = d.time;
    // Last, because d is moved from here and the lines above still read it.
    if (keep_devices_) s.devices.push_back(std::move(d));
}

ReportSummary ReportSummer::finish(const std::vector<std::string>& files, std::vector<ReportProblem> problems) {
    // Starts that nothing ended are interrupted downloads. They have to be counted before summary_
    // is moved out and before the sorts, as count() adds to both the summary and the device list.
    for (const auto& [key, e] : open_) count(e, true);
    for (const auto& [id, e] : open_by_id_) count(e, true);
    open_.clear();
    open_by_id_.clear();
    // summary_ is moved from here, so finish() is the last call to make on a summer.
    ReportSummary s = std::move(summary_);
    s.files = files;
    s.problems = std::move(problems);
    // Interrupted devices are counted later than they began, so the list is not yet in time order.
    // The stable sort keeps devices of the same time in the order they were counted.
    std::stable_sort(s.devices.begin(), s.devices.end(),
                     [](const DashboardRecord& a, const DashboardRecord& b) { return a.time < b.time; });
    std::sort(seconds_.begin(), seconds_.end());
    s.timed = seconds_.size();
    if (!seconds_.empty()) {
        // The median of an even count is the mean of the middle two: 10, 20, 30, 40 give 10 + 15 =
        // 25.
        const size_t n = seconds_.size();
        // Half each, then the sum: two huge figures do not add up to infinity.
        s.median_seconds = n % 2 == 1 ? seconds_[n / 2] : seconds_[n / 2 - 1] / 2 + seconds_[n / 2] / 2;
        // The nearest rank, without interpolation: for n = 10, 9.5 rounds up to rank 10, index 9,
        // the largest. With n at least 1 the rank is between 1 and n, so the index stays in range.
        s.p95_seconds = seconds_[size_t(std::ceil(0.95 * double(n))) - 1];
    }
    seconds_.clear();
    return s;
}

// The records are taken from `entries`, so `contents` must have been read without on_entry, which
// would have left them out.
ReportSummary summarise_reports(const std::vector<std::string>& files, const ReportContents& contents) {
    ReportSummer summer(true);
    for (const ReportEntry& e : contents.entries) summer.add(e);
    return summer.finish(files, contents.problems);
}

Json report_summary_json(const ReportSummary& s) {
    Json o;
    o["event"] = "report";
    o["files"] = s.files;
    o["records"] = s.records;
    Json all = tally_json(s.all);
    // The totals go straight into the top-level object, under the same keys that the rows of each
    // group use.
    for (const auto& item : all.items()) o[item.key()] = item.value();
    o["first"] = or_null(s.first_time);
    o["last"] = or_null(s.last_time);
    o["seconds"] =
        Json{{"devices", s.timed}, {"median", seconds_json(s.median_seconds)}, {"p95", seconds_json(s.p95_seconds)}};
    // Shared by the four groupings: `name` turns a map's key into the fields that identify a row,
    // and the tally's figures are added after them.
    const auto list = [](const auto& groups, const auto& name) {
        Json rows = Json::array();
        for (const auto& [key, tally] : groups) {
            Json row = name(key);
            // Held in a variable because items() refers into the object: a temporary in the loop's
            // head could be gone before the first pass.
            const Json figures = tally_json(tally);
            for (const auto& item : figures.items()) row[item.key()] = item.value();
            rows.push_back(row);
        }
        return rows;
    };
    o["stations"] = list(s.by_station, [](const std::string& k) { return Json{{"station", k}}; });
    o["ports"] = list(s.by_port, [](const auto& k) { return Json{{"station", k.first}, {"port", k.second}}; });
    // The key holds the digest first and the path second, the reverse of the order shown.
    o["images"] = list(s.by_image, [](const auto& k) { return Json{{"image", k.second}, {"image_sha256", k.first}}; });
    o["hours"] = list(s.by_hour, [](const std::string& k) { return Json{{"hour", k + ":00Z"}}; });
    Json failures = Json::array();
    for (const auto& [reason, n] : s.failures) failures.push_back(Json{{"reason", reason}, {"devices", n}});
    o["failures"] = failures;
    Json problems = Json::array();
    for (const ReportProblem& p : s.problems) {
        problems.push_back(
            Json{{"file", p.file}, {"line", p.line}, {"lines", p.lines}, {"cut", p.cut}, {"problem", p.text}});
    }
    o["problems"] = problems;
    return o;
}

std::string report_summary_text(const ReportSummary& s) {
    const ReportTally& t = s.all;
    std::string out = std::to_string(s.files.size()) + " report file(s), " + std::to_string(s.records) +
                      " record(s): " + std::to_string(t.devices) + " device(s), " + std::to_string(t.ok) + " OK, " +
                      std::to_string(t.failed) + " failed, " + std::to_string(t.interrupted) + " interrupted, yield " +
                      percent_text(t) + "\n";
    if (!s.first_time.empty()) {
        out += "records from " + printable(s.first_time) + " to " + printable(s.last_time) + "\n";
    }
    // finish() sets the median and the 95th percentile together, so this one test covers both.
    if (s.median_seconds) {
        out += "seconds per device (" + std::to_string(s.timed) + " finished): median " +
               seconds_text(*s.median_seconds) + ", 95th percentile " + seconds_text(*s.p95_seconds) + "\n";
    }
    std::vector<std::pair<std::vector<std::string>, ReportTally>> rows;
    for (const auto& [k, v] : s.by_station) rows.push_back({{k}, v});
    table(out, {"station"}, rows);
    rows.clear();
    for (const auto& [k, v] : s.by_port) rows.push_back({{k.first, k.second}, v});
    table(out, {"station", "port"}, rows);
    rows.clear();
    // Twelve characters of the digest keep the table narrow. Rows are still grouped by the whole
    // digest, which the JSON summary gives in full.
    for (const auto& [k, v] : s.by_image) rows.push_back({{k.second, k.first.substr(0, 12)}, v});
    table(out, {"image", "SHA-256"}, rows);
    rows.clear();
    for (const auto& [k, v] : s.by_hour) rows.push_back({{k + ":00Z"}, v});
    table(out, {"hour (UTC)"}, rows);
    // Interrupted devices appear here under the reason "interrupted", so these counts add up to
    // the failed and interrupted devices together.
    if (!s.failures.empty()) {
        out += "\nfailure reasons\n";
        for (const auto& [reason, n] : s.failures) out += "  " + printable(reason) + "  " + std::to_string(n) + "\n";
    }
    return out;
}

}  // namespace comflash::tool
