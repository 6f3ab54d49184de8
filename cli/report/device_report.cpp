// The report file of a flash run: checked before any device is touched,
// then one whole record appended per download and per start.
#include "report/device_report.h"

#include <comflash.h>

#include <cstdio>
#include <filesystem>

#include "command_error.h"
#include "file_io.h"
#include "hex.h"
#include "os/files.h"
#include "os/process.h"
#include "ports/ports.h"
#include "report/download_id.h"
#include "report/report_file.h"
#include "report/sha256.h"

namespace comflash::tool {

DownloadOutcome download_place(const std::string& port_text, const std::string& device,
                               std::optional<uint64_t> device_number, const std::string& download_id) {
    DownloadOutcome place;
    place.download_id = download_id.empty() ? new_download_id() : download_id;
    place.port = port_text;
    place.device_number = device_number;
    place.device = resolved_device(device);
    if (const std::optional<UsbDetails> usb = usb_adapter_of(place.device)) place.usb_serial = usb->serial;
    return place;
}

ImageFigures image_figures(const LoadedImage& image) {
    ImageFigures figures;
    figures.bytes = image.bytes.size();
    figures.sha256 = sha256_hex(image.bytes.data(), image.bytes.size());
    // An empty digest is how a failed computation shows; it becomes an exception so that no record
    // goes out without one.
    if (figures.sha256.empty()) {
        throw CommandError(ExitCode::internal_error, "the crypto provider cannot compute the image's SHA-256");
    }
    // 0x first: a spreadsheet takes the value as text and keeps its leading zeros.
    figures.info = hex64(image.report.info_value());
    figures.cipher = cipher_name(image.report.cipher_mode);
    return figures;
}

namespace {

// The first line of `path` that is not blank, up to the longest a report
// line may be; "" for an empty file or one that cannot be read (the append
// then says why).
std::string first_report_line(const std::string& path) {
    std::FILE* file = os::open_file(path, "rb");
    if (file == nullptr) return {};
    std::string text(report_line_limit, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos || line.find_first_not_of(" \t\r") != std::string::npos) return line;
        start = end + 1;
    }
}

// Throws when the records of `format` cannot go after what `path` holds.
void check_report_content(const std::string& path, const ReportFormat& format) {
    const ReportContent content = report_content_of(first_report_line(path));
    // A header goes only on an empty file: one of blank lines would get records without it.
    const std::optional<uint64_t> size = regular_file_size(path);
    if (content.empty && size && *size > 0 && !format.header().empty()) {
        throw CommandError(ExitCode::file_error, "--report: '" + path + "' holds blank lines only, where " +
                                                     format.records +
                                                     " begin with their header line: empty it or "
                                                     "name another file");
    }
    if (report_content_takes(content, format)) return;
    std::string message = "--report: '" + path + "' holds ";
    if (content.format != nullptr && !content.earlier_header) {
        message += content.format->records + "; the records of this run are " + format.records + " (--report-format " +
                   format.name + "): give --report-format " + content.format->name + ", or name another file";
    } else if (content.format != nullptr) {
        message += content.format->records +
                   " under an earlier version's header line, which has fewer columns than the rows of "
                   "this one: name another file for the records (or move this one away)";
    } else {
        message += "something other than records (its first line is " + report_first_lines() +
                   "): name another file for the records";
    }
    throw CommandError(ExitCode::file_error, message);
}

std::optional<std::string> or_none(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

void set_image(DeviceRecord& record, const ImageFigures& figures) {
    record.image_bytes = figures.bytes;
    record.image_sha256 = figures.sha256;
    record.info = figures.info;
    record.cipher = figures.cipher;
}

}  // namespace

DeviceReport::DeviceReport(const std::string& path, const ReportFormat& format, const std::string& image_path,
                           const LoadedImage& image)
    : path_(path), format_(format) {
    std::string error;
    if (!os::open_append_file(path, error)) throw CommandError(ExitCode::file_error, "--report: " + error);
    // Records appended to the image would change what the next device gets.
    if (os::same_file(path, image_path)) {
        throw CommandError(ExitCode::file_error, "--report: '" + path + "' is the image being flashed ('" + image_path +
                                                     "'): name another file for the report");
    }
    check_report_content(path, format);
    common_.station = os::host_name();
    common_.tool_version = COMFLASH_VERSION_STRING;
    // Absolute: a record read elsewhere, or after a cd, still names the file.
    std::error_code ignored;
    common_.image = std::filesystem::absolute(image_path, ignored).lexically_normal().string();
    if (common_.image.empty()) common_.image = image_path;
    set_image(common_, image_figures(image));
}

DeviceRecord DeviceReport::record_of(const DownloadOutcome& outcome) const {
    DeviceRecord record = common_;
    record.time = os::utc_time_now();
    record.port = outcome.port;
    record.device = outcome.device;
    record.usb_serial = outcome.usb_serial;
    record.result = outcome.result;
    record.exit_code = outcome.exit_code;
    record.failure = outcome.failure;
    record.segments_programmed = outcome.segments_programmed;
    record.failed_attempts = outcome.failed_attempts;
    record.seconds = outcome.seconds;
    record.device_number = outcome.device_number;
    record.download_id = or_none(outcome.download_id);
    return record;
}

bool DeviceReport::append(const DeviceRecord& record, std::string& error) {
    // An empty header stays empty, so a format without one does not put a blank line into the
    // file.
    std::string header = format_.header();
    if (!header.empty()) header += "\n";
    const std::string line = format_.row(record) + "\n";
    const std::unique_ptr<os::AppendFile> file = os::open_append_file(path_, error);
    // Header and line go over in one call, the line complete with its line end. When the open
    // fails, the null pointer ends the expression early and `error` holds what the open reported.
    return file && file->append(header, line, error);
}

bool DeviceReport::write(const DownloadOutcome& outcome, std::string& error) {
    return append(record_of(outcome), error);
}

bool DeviceReport::write_started(const DownloadOutcome& place, std::string& error) {
    DeviceRecord record = record_of(place);
    record.result = "started";
    // The outcome's exit code is a plain int that starts as 0, so record_of() has just copied a
    // success code; it must be cleared for a download that has not ended.
    record.exit_code.reset();
    record.failure.reset();
    return append(record, error);
}

// Starts from the place taken before the download, so port, device and serial are those of the
// start, and adds how it ended.
void record_download(DeviceReport& report, const DownloadOutcome& place, DownloadFinished& finished) {
    DownloadOutcome outcome = place;
    // A download stopped by a stop request ends as the library ends a
    // cancelled one.
    outcome.result = finished.code ? result_label(*finished.code) : result_label(RESULT_DOWNLOAD_FAILED);
    outcome.exit_code = finished.exit_code;
    if (!finished.failure.empty()) outcome.failure = finished.failure;
    outcome.segments_programmed = finished.segments_programmed;
    outcome.failed_attempts = finished.failed_attempts;
    // Milliseconds to seconds: 1500 becomes 1.5.
    outcome.seconds = double(finished.elapsed_ms) / 1000.0;
    std::string error;
    // Returning here leaves `finished` untouched when the record is written.
    if (report.write(outcome, error)) return;
    // This replaces the code of a failed download too, while the message keeps the earlier text
    // and gets the note about the report after it.
    finished.exit_code = to_int(ExitCode::file_error);
    finished.message = (finished.message.empty() ? std::string() : finished.message + " ") +
                       "The record of this download is missing from the report: " + error + ".";
}

}  // namespace comflash::tool
