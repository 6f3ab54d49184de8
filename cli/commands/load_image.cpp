// An image file read whole (4 GiB at most) and judged by the library's
// get_fwinfo, then analysed for info, flash and the report.
#include "image/loaded_image.h"

#include <comflash.h>

#include "command_error.h"
#include "file_io.h"

namespace comflash::tool {

LoadedImage load_image(const std::string& path) {
    LoadedImage image;
    std::string error;
    // This limit keeps the cast of the size to uint32_t further down lossless.
    const ReadStatus status = read_file(path, 0xFFFFFFFFu, image.bytes, error);
    if (status == ReadStatus::unreadable) throw CommandError(ExitCode::file_error, error);
    if (status == ReadStatus::too_large) {
        throw CommandError(ExitCode::invalid_image, error + ": too large to be a firmware image");
    }
    uint8_t record[8] = {};
    static const uint8_t nothing = 0;  // an empty file still gets the library's verdict
    const uint8_t* bytes = image.bytes.empty() ? &nothing : image.bytes.data();
    const uint32_t result = get_fwinfo(bytes, uint32_t(image.bytes.size()), record);
    image.report = analyse_image(image.bytes.data(), image.bytes.size(), result, record);
    return image;
}

}  // namespace comflash::tool
