#include "flash/flash_event.h"

#include "exit_codes.h"
#include "flash/result_advice.h"

namespace comflash::tool {

namespace {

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
        return o;
    }
    Json operator()(const DownloadProgress& e) const {
        Json o;
        o["event"] = "progress";
        o["port"] = e.port;
        o["elapsed_ms"] = e.elapsed_ms;
        o["percent"] = e.percent;
        return o;
    }
    Json operator()(const DownloadFinished& e) const {
        Json o;
        o["event"] = "result";
        o["port"] = e.port;
        o["result"] = e.result;
        o["code"] = e.code ? Json(*e.code) : Json(nullptr);
        o["accepted"] = e.accepted;
        o["exit_code"] = e.exit_code;
        o["elapsed_ms"] = e.elapsed_ms;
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

DownloadFinished finished_event(const std::string& port, uint32_t result, bool accepted, uint64_t elapsed_ms,
                                const std::string& device) {
    DownloadFinished e;
    e.port = port;
    e.result = result_label(result);
    e.code = result;
    e.accepted = accepted;
    e.exit_code = to_int(exit_code_for_result(result));
    e.elapsed_ms = elapsed_ms;
    e.message = result_advice(result, port, device);
    return e;
}

DownloadFinished interrupted_event(const std::string& port, uint64_t elapsed_ms) {
    DownloadFinished e;
    e.port = port;
    e.result = "interrupted";
    e.accepted = true;
    e.exit_code = to_int(ExitCode::interrupted);
    e.elapsed_ms = elapsed_ms;
    e.message = interrupted_advice(port);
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
        return e;
    }
    if (kind == "progress") {
        return DownloadProgress{port, count_field(object, "elapsed_ms"), unsigned(count_field(object, "percent"))};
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
