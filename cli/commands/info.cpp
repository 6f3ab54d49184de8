// comflash info: what an image holds and whether a download would accept it.
#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "image/loaded_image.h"
#include "printable_text.h"

namespace comflash::tool {

namespace {

// Loads one image, prints a report on it as text or JSON, and turns the verdict on it into the
// exit code. CLI11 fills these options while parsing, then the command's callback hands them to
// run_info. A file that cannot be read leaves as a CommandError thrown by load_image, before
// anything is printed.
struct InfoOptions {
    std::string image;
    bool json = false;
    bool verbose = false;
};

ExitCode run_info(const InfoOptions& options) {
    const LoadedImage image = load_image(options.image);
    const std::string text = options.json ? format_report_json(image.report, options.image) + "\n"
                                          : format_report_text(image.report, printable(options.image), options.verbose);
    std::fputs(text.c_str(), stdout);
    // stdout may be buffered, so a full disk can show up as late as this flush; a failed write
    // then takes precedence over the verdict on the image.
    if (std::fflush(stdout) != 0) return ExitCode::file_error;
    return image.report.downloadable() ? ExitCode::ok : ExitCode::invalid_image;
}

}  // namespace

void add_info_command(CLI::App& app, CommandOutcome& outcome) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand(
        "info", "Show an image's information record, header and segment table, and whether it can be downloaded.");
    command->add_option("IMAGE", options->image, "The firmware image file, or - for standard input")
        ->required()
        ->type_name("FILE");
    command->add_flag("--json", options->json, "Print one JSON object instead of text");
    command->add_flag("-v,--verbose", options->verbose,
                      "Of a file that is not an image, also show its first bytes read as a header");
    command->footer("\nExit code 0 when a download would accept the image, 10 when not (see 'comflash --help').");
    // The shared_ptr is captured by value because CLI11 fills the options, and runs this callback,
    // after add_info_command has returned.
    command->callback([options, &outcome] {
        // With --json a refused image or file is an error object on stdout, not silence.
        if (options->json) outcome.errors = ErrorOutput::json_and_text;
        outcome.exit_code = run_info(*options);
    });
}

}  // namespace comflash::tool
