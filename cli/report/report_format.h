// The formats a report can be written in: one row each, so that a format is
// added in one place. The table gives --report-format its allowed values and
// its help, and the report its header line and record lines.
#pragma once

#include <string>
#include <vector>

#include "report/device_record.h"

namespace comflash::tool {

struct ReportFormat {
    const char* name;                                // as --report-format takes it
    std::string (*header)();                         // the line a new file starts with; "" for none
    std::string (*row)(const DeviceRecord& record);  // one record, without the line end
};

// Every format, the default first.
const std::vector<ReportFormat>& report_formats();
// The format called `name`; null for none.
const ReportFormat* find_report_format(const std::string& name);
// The format a report named `path` is written in when none is given: csv
// for a name that ends in ".csv" (any case), the default otherwise.
const ReportFormat& report_format_for_path(const std::string& path);
// The names, in the table's order.
std::vector<std::string> report_format_names();

}  // namespace comflash::tool
