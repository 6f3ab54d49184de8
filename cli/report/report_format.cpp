#include "report/report_format.h"

#include <algorithm>
#include <cctype>

namespace comflash::tool {

const std::vector<ReportFormat>& report_formats() {
    static const std::vector<ReportFormat> formats = {
        {"jsonl", [] { return std::string(); }, device_record_json},
        {"csv", device_record_csv_header, device_record_csv},
    };
    return formats;
}

const ReportFormat* find_report_format(const std::string& name) {
    for (const ReportFormat& format : report_formats()) {
        if (name == format.name) return &format;
    }
    return nullptr;
}

const ReportFormat& report_format_for_path(const std::string& path) {
    std::string extension = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    const ReportFormat* csv = find_report_format("csv");
    return extension == ".csv" && csv != nullptr ? *csv : report_formats().front();
}

std::vector<std::string> report_format_names() {
    std::vector<std::string> names;
    for (const ReportFormat& format : report_formats()) names.emplace_back(format.name);
    return names;
}

}  // namespace comflash::tool
