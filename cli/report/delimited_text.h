// Records as delimited text, CSV being the one with commas: a header line of
// the field names, then a row per record, a value that holds the separator,
// a quote or a line end quoted as RFC 4180 quotes it. A value a spreadsheet
// would run as a formula, and one of a field whose digits it would read as a
// number ("0001" as 1), gets an apostrophe before it, which the reader takes
// off again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/report_format.h"

namespace comflash::tool {

// The format of `separator`: `label` names it in messages ("CSV").
ReportFormat delimited_format(const char* name, const std::string& label, char separator);

// One row, without the line end; missing values are empty.
std::string delimited_row(const DeviceRecord& record, char separator);
// One row whose quotes are balanced, split into its values.
std::vector<std::string> delimited_values(std::string_view row, char separator);

// Whether `line` begins as a row the writer wrote begins: its time
// ("2026-12-25T11:28:27.514Z") and the separator after it. A quoted field
// that has not ended by such a line was cut (a power loss) and goes no further.
bool starts_delimited_record(std::string_view line, char separator);

// A value of `field` as the record had it, the apostrophe the writer put
// before it taken off.
std::string csv_unguarded_value(const std::string& field, const std::string& value);

}  // namespace comflash::tool
