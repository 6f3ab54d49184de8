// comflash info: what an image holds and whether a download would accept it.
#include <cstdio>

#include "commands.h"
#include "image_check.h"

namespace comflash::tool {

int run_info(const InfoOptions& options) {
    LoadedImage image;
    const ExitCode loaded = load_image(options.image, image);
    if (loaded != ExitCode::ok) return to_int(loaded);
    const std::string text = options.json ? format_report_json(image.report, options.image) + "\n"
                                          : format_report_text(image.report, options.image);
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0) return to_int(ExitCode::file_error);
    return to_int(image.report.downloadable() ? ExitCode::ok : ExitCode::invalid_image);
}

}  // namespace comflash::tool
