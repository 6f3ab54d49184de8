// The tool's reading of an image file: the library's verdict (get_fwinfo),
// analyse_image and both report formats, on arbitrary file contents held in
// a heap block of exactly their size, as `comflash info` does after reading
// the file. The report's verdict must match the library's: valid exactly
// when get_fwinfo accepts the bytes, downloadable exactly when a run would
// accept them (image_model.h). As in fuzz_get_fwinfo, inputs of 56 bytes or
// more are also tried with their length and checksum repaired.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    check_file(data, size, false);
    if (size >= 56) check_file(data, size, true);
    return 0;
}
