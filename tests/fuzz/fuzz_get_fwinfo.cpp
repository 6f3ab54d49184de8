// get_fwinfo and validate_image on arbitrary bytes, held in a heap block of
// exactly their size so that any read past the end is an ASan report. Each
// verdict is compared with the format's rules; an image that validates is
// also put through check_image_bounds. Mutated bytes rarely keep a checksum
// right, so every input of 56 bytes or more is also tried once more with its
// image_length and image_checksum repaired: that copy always validates and
// takes its segment table and cipher fields to check_image_bounds.
#include <cstdint>
#include <cstring>
#include <memory>

#include "comflash.h"
#include "engine/image_format.h"
#include "image_model.h"

using namespace comflash;
using namespace comflash::fuzz;

namespace {

void check_image(const uint8_t* data, size_t size, bool repair) {
    const uint32_t length = uint32_t(size);
    std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
    if (size > 0) std::memcpy(image.get(), data, size);
    if (repair) seal_image(image.get(), size);

    const bool valid = model_valid(image.get(), size);
    if (repair) check(valid, "a repaired image is valid");

    uint8_t info[8];
    std::memset(info, 0xCC, sizeof info);
    const uint32_t result = get_fwinfo(image.get(), length, info);
    if (size == 0) {
        check(result == RESULT_INVALID_ARGUMENT, "get_fwinfo of 0 bytes is an invalid argument");
    } else {
        check(result == (valid ? RESULT_OK : RESULT_INVALID_IMAGE), "get_fwinfo verdict");
    }
    if (result == RESULT_OK) {
        // info_lo (bytes 24-27) first, then info_hi (bytes 20-23).
        check(std::memcmp(info, image.get() + 24, 4) == 0 && std::memcmp(info + 4, image.get() + 20, 4) == 0,
              "FirmwareInfo is info_lo then info_hi");
    } else {
        for (uint8_t byte : info) check(byte == 0xCC, "a refused image leaves info untouched");
    }

    // validate_image itself, with and without an output.
    uint8_t record[8];
    std::memset(record, 0xCC, sizeof record);
    const uint32_t validated = validate_image(image.get(), length, record);
    check(validated == (valid ? RESULT_OK : RESULT_INVALID_IMAGE), "validate_image verdict");
    check(validate_image(image.get(), length, nullptr) == validated, "validate_image without info");
    if (validated == RESULT_OK) {
        check(std::memcmp(record, info, sizeof record) == 0, "validate_image and get_fwinfo agree");
        const uint32_t bounds = check_image_bounds(image.get());
        check(bounds == (model_bounds_ok(image.get(), size) ? RESULT_OK : RESULT_INVALID_IMAGE),
              "check_image_bounds verdict");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    check_image(data, size, false);
    if (size >= 56) check_image(data, size, true);
    return 0;
}
