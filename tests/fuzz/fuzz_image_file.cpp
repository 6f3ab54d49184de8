// The tool's reading of an image file: the library's verdict (get_fwinfo),
// analyse_image and both report formats, on arbitrary file contents held in
// a heap block of exactly their size, as `comflash info` does after reading
// the file. The report's verdict must match the library's: valid exactly
// when get_fwinfo accepts the bytes, downloadable exactly when a run would
// accept them (image_model.h). The JSON report parses as one object whose
// fields say the same, and its `duration` is null exactly when a download
// would refuse the image (the text report then has no estimated duration).
// As in fuzz_get_fwinfo, inputs of 56 bytes or more are also tried with
// their length and checksum repaired.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "comflash.h"
#include "image_model.h"
#include "image/image_report.h"

using namespace comflash;
using namespace comflash::fuzz;

namespace {

void check_file(const uint8_t* data, size_t size, bool repair) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    if (size > 0) std::memcpy(bytes.get(), data, size);
    if (repair) seal_image(bytes.get(), size);

    uint8_t record[8] = {};
    static const uint8_t nothing = 0;  // an empty file still gets the library's verdict
    const uint32_t result = get_fwinfo(size == 0 ? &nothing : bytes.get(), uint32_t(size), record);
    const tool::ImageReport report = tool::analyse_image(bytes.get(), size, result, record);

    check(report.valid() == (result == RESULT_OK), "report validity is the library's verdict");
    check(report.valid() == model_valid(bytes.get(), size), "report validity");
    check(report.downloadable() == model_run_accepts(bytes.get(), size),
          "the report says downloadable exactly when a run accepts the image");
    check(report.valid() || !report.problems.empty(), "an invalid image has its problem named");

    const std::string text = tool::format_report_text(report, "fuzz.bin");
    const std::string json = tool::format_report_json(report, "fuzz.bin");
    check(!text.empty() && json.size() >= 2 && json.front() == '{' && json.back() == '}', "reports are written");
    const bool accepted = model_run_accepts(bytes.get(), size);
    check((text.find("\nEstimated duration: ") != std::string::npos) == accepted,
          "the text report estimates a duration exactly when a download would take the image");

    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    check(parsed.is_object(), "the JSON report parses as an object");
    check(parsed.value("file", "") == "fuzz.bin" && parsed.value("size", uint64_t(0) - 1) == size,
          "the JSON report names the file and its size");
    check(parsed.value("valid", !report.valid()) == report.valid(), "the JSON validity is the report's");
    check(parsed.value("fwinfo_code", ~result) == result, "the JSON carries the library's code");
    check(parsed.value("downloadable", !accepted) == accepted, "the JSON says downloadable exactly when a run accepts");
    check(parsed.contains("duration") && parsed.contains("problems"), "the JSON report has duration and problems");
    const nlohmann::json& duration = parsed["duration"];
    check(duration.is_null() == !accepted, "duration is null exactly when a download would refuse the image");
    if (!duration.is_null()) {
        check(duration.is_object() && duration["expected_ms"].is_number_unsigned() &&
                  duration["model_ms"].is_number_unsigned() && duration["library_estimate_s"].is_number_unsigned(),
              "a duration has its three figures");
        check(duration["model_ms"].get<uint64_t>() >= 3000, "a download's line model includes its three pauses");
    }
    const nlohmann::json& problems = parsed["problems"];
    check(problems.is_array() && problems.size() == report.problems.size(), "the JSON lists the report's problems");
    for (const nlohmann::json& problem : problems) check(problem.is_string(), "a problem is a text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    check_file(data, size, false);
    if (size >= 56) check_file(data, size, true);
    return 0;
}
