// `comflash report`: what a set of report files adds up to. Each finished
// record is a device; a started record that no record of its port ends is a
// device whose download was interrupted.
#pragma once

#include <map>
#include <optional>
#include <string>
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
    std::vector<DashboardRecord> devices;  // in time order, for the dashboard
};

ReportSummary summarise_reports(const std::vector<std::string>& files, const ReportContents& contents);

Json report_summary_json(const ReportSummary& summary);
std::string report_summary_text(const ReportSummary& summary);

}  // namespace comflash::tool
