// `comflash report`: what a set of report files adds up to. Each finished
// record is a device; a started record that no record of its port ends is a
// device whose download was interrupted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dashboard/dashboard_board.h"
#include "json_line.h"
#include "report/report_file.h"

namespace comflash::tool {

struct ReportTally {
    unsigned devices = 0;  // ok + failed + interrupted
    unsigned ok = 0;
    unsigned failed = 0;
    unsigned interrupted = 0;
};

struct ReportSummary {
    std::vector<std::string> files;
    size_t records = 0;  // lines that were records, started ones included
    ReportTally all;
    std::map<std::string, ReportTally> by_station;
    std::map<std::pair<std::string, std::string>, ReportTally> by_port;   // station, port
    std::map<std::pair<std::string, std::string>, ReportTally> by_image;  // SHA-256, file name
    std::map<std::string, ReportTally> by_hour;                           // "2026-12-25T11" (UTC)
    std::map<std::string, unsigned> failures;                             // reason: devices
    size_t timed = 0;                                                     // finished devices with their seconds
    std::optional<double> median_seconds;
    std::optional<double> p95_seconds;  // nearest rank
    std::string first_time;
    std::string last_time;
    std::vector<ReportProblem> problems;
    std::vector<DashboardRecord> devices;  // in time order, for the dashboard (when kept)
};

// Sums records as they are read, holding only the starts that have not
// ended yet, the finished devices' seconds and, when asked, every device
// (for the dashboard).
class ReportSummer {
public:
    explicit ReportSummer(bool keep_devices);
    void add(const ReportEntry& entry);
    // The summary of everything added; `devices` is empty unless kept.
    ReportSummary finish(const std::vector<std::string>& files, std::vector<ReportProblem> problems);

private:
    void count(const ReportEntry& entry, bool interrupted);

    bool keep_devices_;
    ReportSummary summary_;
    std::vector<double> seconds_;
    std::map<std::string, ReportEntry> open_by_id_;
    std::map<std::tuple<std::string, std::string, std::string>, ReportEntry> open_;  // file, station, port
};

// The summary of `contents`, every device kept.
ReportSummary summarise_reports(const std::vector<std::string>& files, const ReportContents& contents);

Json report_summary_json(const ReportSummary& summary);
std::string report_summary_text(const ReportSummary& summary);

}  // namespace comflash::tool
