#include "flash/flash_event.h"

#include <comflash.h>

#include "engine/image_format.h"
#include "exit_codes.h"
#include "flash/failure_reasons.h"
#include "flash/result_advice.h"
#include "ports/ports.h"
#include "text_format.h"

namespace comflash::tool {

namespace {

// "segment" in JSON: 1 to 3, the place of table entry `entry` in the send order.
Json segment_number(uint32_t entry) {
    const uint32_t position = send_position(entry);
    return position < SEGMENT_COUNT ? Json(position + 1) : Json(nullptr);
}

std::string text_field(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t count_field(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

int int_field(const Json& object, const char* name, int fallback) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number_integer() ? int(it->get<int64_t>()) : fallback;
}

bool bool_field(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

struct ToJson {
    Json operator()(const DownloadStarted& e) const {
        Json o;
        o["event"] = "start";
        o["port"] = e.port;
        o["device"] = e.device;
        o["image"] = e.image;
        o["image_length"] = e.image_length;
        o["library_estimate_s"] = e.library_estimate_s;
        o["model_ms"] = e.model_ms;
        o["expected_ms"] = e.expected_ms;
        o["warning"] = or_null(e.warning);
        return o;
    }
    Json operator()(const DownloadProgress& e) const {
        Json o;
        o["event"] = "progress";
        o["port"] = e.port;
        o["elapsed_ms"] = e.elapsed_ms;
        o["percent"] = e.percent;
        o["segment"] = e.entry ? segment_number(*e.entry) : Json(nullptr);
        o["entry"] = or_null(e.entry);
        o["segments_programmed"] = e.segments_programmed;
        o["bytes_done"] = e.bytes_done;
        o["bytes_total"] = e.bytes_total;
        o["attempt"] = e.attempt;
        o["failed_attempts"] = e.failed_attempts;
        o["last_failure"] = or_null(e.last_failure);
        o["eta_ms"] = or_null(e.eta_ms);
        return o;
    }
    Json operator()(const DownloadRetry& e) const {
        Json o;
        o["event"] = "retry";
        o["port"] = e.port;
        o["segment"] = segment_number(e.entry);
        o["entry"] = e.entry;
        o["attempt"] = e.attempt;
        o["failed_attempts"] = e.failed_attempts;
        o["reason"] = e.reason;
        return o;
    }
    Json operator()(const DownloadFinished& e) const {
        Json o;
        o["event"] = "result";
        o["port"] = e.port;
        o["result"] = e.result;
        o["code"] = or_null(e.code);
        o["accepted"] = e.accepted;
        o["exit_code"] = e.exit_code;
        o["elapsed_ms"] = e.elapsed_ms;
        o["failure"] = or_null(e.failure);
        o["segments_programmed"] = e.segments_programmed;
        o["failed_attempts"] = e.failed_attempts;
        o["message"] = e.message;
        return o;
    }
    Json operator()(const FlashError& e) const {
        Json o;
        o["event"] = "error";
        o["port"] = e.port;
        o["exit_code"] = e.exit_code;
        o["message"] = e.message;
        return o;
    }
    Json operator()(const ChildOutput& e) const {
        Json o;
        o["event"] = "output";
        o["port"] = e.port;
        o["text"] = e.text;
        return o;
    }
    Json operator()(const PortEnded&) const { return nullptr; }
    Json operator()(const DisplayTick&) const { return nullptr; }
    Json operator()(const RunSummary& e) const {
        Json failed = Json::array();
        for (const RunSummary::Port& p : e.ports) {
            if (p.exit_code != 0) failed.push_back(p.port);
        }
        Json o;
        o["event"] = "summary";
        o["ports"] = e.ports.size();
        o["succeeded"] = e.succeeded();
        o["failed"] = e.ports.size() - e.succeeded();
        o["failed_ports"] = failed;
        o["interrupted"] = e.interrupted;
        o["exit_code"] = e.exit_code;
        return o;
    }
};

}  // namespace

size_t RunSummary::succeeded() const {
    size_t count = 0;
    for (const Port& p : ports) count += p.exit_code == 0 ? 1 : 0;
    return count;
}

DownloadFinished refused_event(const std::string& port, uint32_t result, uint64_t elapsed_ms,
                               const std::string& device) {
    DownloadFinished e;
    e.port = port;
    e.result = result_label(result);
    e.code = result;
    e.exit_code = to_int(exit_code_for_result(result));
    e.elapsed_ms = elapsed_ms;
    if (result == RESULT_PORT_OPEN_FAILED) {
        // The cause the tool finds is the failure, in the record too.
        const PortOpenFailure why = diagnose_port_open(device.empty() ? port : device);
        e.failure = why.kind;
        e.message = port_open_advice(port, device, why.cause);
    } else {
        e.message = result_advice(result, port, device);
    }
    return e;
}

DownloadFinished completed_event(const std::string& port, uint32_t result, uint64_t elapsed_ms,
                                 const std::string& device, const DownloadSummary& summary,
                                 const std::vector<PortOpener>& other_openers) {
    DownloadFinished e = refused_event(port, result, elapsed_ms, device);
    e.accepted = true;
    e.segments_programmed = summary.status.segments_programmed;
    e.failed_attempts = summary.status.failed_attempts;
    if (result == RESULT_DOWNLOAD_FAILED) {
        e.failure = failure_name(summary.status.last_failure);
        e.message = download_failed_advice(port, device, summary, other_openers);
    }
    return e;
}

DownloadFinished interrupted_event(const std::string& port, uint64_t elapsed_ms, const std::string& device,
                                   const DownloadSummary& summary, bool ended) {
    DownloadFinished e;
    e.port = port;
    e.result = "interrupted";
    e.accepted = true;
    e.exit_code = to_int(ExitCode::interrupted);
    e.elapsed_ms = elapsed_ms;
    e.failure = failure_name(DOWNLOAD_FAILURE_CANCELLED);
    e.segments_programmed = summary.status.segments_programmed;
    e.failed_attempts = summary.status.failed_attempts;
    e.message = interrupted_advice(port, device, summary, ended);
    return e;
}

Json to_json(const FlashEvent& event) { return std::visit(ToJson{}, event); }

std::optional<FlashEvent> flash_event_from_json(const Json& object) {
    const std::string kind = text_field(object, "event");
    const std::string port = text_field(object, "port");
    if (kind == "start") {
        DownloadStarted e;
        e.port = port;
        e.device = text_field(object, "device");
        e.image = text_field(object, "image");
        e.image_length = count_field(object, "image_length");
        e.library_estimate_s = uint32_t(count_field(object, "library_estimate_s"));
        e.model_ms = count_field(object, "model_ms");
        e.expected_ms = count_field(object, "expected_ms");
        e.warning = text_field(object, "warning");
        return e;
    }
    if (kind == "progress") {
        DownloadProgress e;
        e.port = port;
        e.elapsed_ms = count_field(object, "elapsed_ms");
        e.percent = unsigned(count_field(object, "percent"));
        const auto entry = object.find("entry");
        if (entry != object.end() && entry->is_number_unsigned()) e.entry = uint32_t(entry->get<uint64_t>());
        e.segments_programmed = uint32_t(count_field(object, "segments_programmed"));
        e.bytes_done = count_field(object, "bytes_done");
        e.bytes_total = count_field(object, "bytes_total");
        e.attempt = uint32_t(count_field(object, "attempt"));
        e.failed_attempts = uint32_t(count_field(object, "failed_attempts"));
        e.last_failure = text_field(object, "last_failure");
        const auto eta = object.find("eta_ms");
        if (eta != object.end() && eta->is_number_unsigned()) e.eta_ms = eta->get<uint64_t>();
        return e;
    }
    if (kind == "retry") {
        return DownloadRetry{port, uint32_t(count_field(object, "entry")), uint32_t(count_field(object, "attempt")),
                             uint32_t(count_field(object, "failed_attempts")), text_field(object, "reason")};
    }
    if (kind == "result") {
        DownloadFinished e;
        e.port = port;
        e.result = text_field(object, "result");
        const auto code = object.find("code");
        if (code != object.end() && code->is_number_unsigned()) e.code = uint32_t(code->get<uint64_t>());
        e.accepted = bool_field(object, "accepted");
        e.exit_code = int_field(object, "exit_code", to_int(ExitCode::internal_error));
        e.elapsed_ms = count_field(object, "elapsed_ms");
        e.failure = text_field(object, "failure");
        e.segments_programmed = uint32_t(count_field(object, "segments_programmed"));
        e.failed_attempts = uint32_t(count_field(object, "failed_attempts"));
        e.message = text_field(object, "message");
        return e;
    }
    if (kind == "error") {
        return FlashError{port, int_field(object, "exit_code", to_int(ExitCode::internal_error)),
                          text_field(object, "message")};
    }
    return std::nullopt;
}

}  // namespace comflash::tool
