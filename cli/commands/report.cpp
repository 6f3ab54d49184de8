// comflash report: the summary of station reports, from one station or
// many, JSON lines and CSV alike; with --dashboard the same page a station
// serves, for the finished records.
#include <memory>

#include "command_error.h"
#include "commands/commands.h"
#include "dashboard/dashboard_board.h"
#include "dashboard/dashboard_server.h"
#include "file_io.h"
#include "flash/print_line.h"
#include "os/interrupt_latch.h"
#include "report/report_summary.h"

namespace comflash::tool {

namespace {

struct ReportOptions {
    std::vector<std::string> files;
    bool json = false;
    std::string dashboard;
};

// 4 GiB in bytes, 4294967296. The cast makes the shift 64 bits wide; in a 32-bit int the value
// would not fit.
constexpr uint64_t largest_report = uint64_t(4) << 30;

// Reads every file before printing anything, so an unreadable one ends the command with an error
// and no partial summary. The exit code reflects malformed lines even after the dashboard has been
// served.
ExitCode run_report(const ReportOptions& options) {
    ListenAddress address;
    std::string error;
    // Checked before the files are read, so a mistyped address fails at once and not after a long
    // read.
    if (!options.dashboard.empty() && !parse_listen_address(options.dashboard, address, error)) {
        throw CommandError(ExitCode::usage, "--dashboard " + error);
    }
    ReportContents contents;
    // One contents object collects the records of all files, which lets the summary span several
    // stations.
    for (const std::string& file : options.files) {
        std::vector<uint8_t> bytes;
        if (read_file(file, largest_report, bytes, error) != ReadStatus::ok)
            throw CommandError(ExitCode::file_error, error);
        read_report(file, std::string(bytes.begin(), bytes.end()), contents);
    }
    const ReportSummary summary = summarise_reports(options.files, contents);
    // One problem that is not a cut line is enough to set this, and it stays set. Two cut lines
    // alone end in exit code 0; two cut lines and one malformed line end in file_error.
    bool malformed = false;
    for (const ReportProblem& p : summary.problems) {
        malformed = malformed || !p.cut;
        print_line(stderr, "comflash report: " + p.file + ":" + std::to_string(p.line) + ": " + p.text +
                               (p.cut ? "; skipped (a station stopped while writing it)"
                                      : "; skipped: the figures leave it out, mend or remove the line"));
    }
    const std::string out =
        options.json ? to_json_line(report_summary_json(summary)) + "\n" : report_summary_text(summary);
    std::fputs(out.c_str(), stdout);
    // The summary has to be out before the dashboard starts, since the program may then stay here
    // for hours.
    if (std::fflush(stdout) != 0) throw CommandError(ExitCode::file_error, "cannot write the summary to stdout");

    if (!options.dashboard.empty()) {
        InterruptLatch& latch = InterruptLatch::watch(false);  // before the server's thread
        // Not live, with station, image and hash left empty; the page has the list of files
        // instead.
        DashboardBoard board({false, "", "", "", options.files});
        for (const DashboardRecord& device : summary.devices) board.add_record(device);
        for (const ReportProblem& p : summary.problems) {
            board.add_notice(p.file + ":" + std::to_string(p.line) + ": " + p.text + "; skipped");
        }
        // The board is filled and marked stopped before the server exists, so no listener is
        // called and the first page already sees the final figures.
        board.set_stopped();
        DashboardServer server(address, board);
        print_line(stderr,
                   "comflash report: the reports' dashboard is at " + server.url() + " (read-only); Ctrl-C ends it");
        std::unique_lock<std::mutex> lock(latch.mutex());
        // The main thread waits here while the server's own thread answers. A minute that passes
        // without the latch set only starts another wait. On leaving the block the server is
        // destroyed before the board, the reverse of their declaration, which it needs because it
        // holds a reference to the board.
        while (!latch.wait_for(lock, std::chrono::milliseconds(60000), [&] { return latch.is_set(); })) {
        }
    }
    return malformed ? ExitCode::file_error : ExitCode::ok;
}

}  // namespace

void add_report_command(CLI::App& app, CommandOutcome& outcome) {
    auto options = std::make_shared<ReportOptions>();
    CLI::App* command = app.add_subcommand("report", "Sum up station reports: yield, failures and times.");
    // Required, so run_report has at least one file to read.
    command->add_option("FILE", options->files, "Report files (JSON lines or CSV), from one station or many")
        ->required()
        ->type_name("FILE");
    command->add_flag("--json", options->json, "The summary as one JSON object");
    command
        ->add_option("--dashboard", options->dashboard,
                     "Also serve the dashboard's page for these records at PORT or ADDR:PORT until Ctrl-C "
                     "(ADDR 127.0.0.1 unless given)")
        ->type_name("PORT");
    command->footer(
        "\nPer station, port, image and hour: devices, OK, failed, interrupted (a download that began and never "
        "ended) and yield (OK / devices); the failure reasons; the median and 95th percentile (nearest rank) of the "
        "seconds of the finished devices; the first and last record. A last line cut short is skipped with a "
        "warning; any other line that is not a record is named by file and line and skipped, and the exit code "
        "is then 3.");
    command->callback([options, &outcome] {
        // Set before run_report, which can throw: the way errors are printed is then already
        // chosen.
        outcome.errors = options->json ? ErrorOutput::json_and_text : ErrorOutput::text;
        outcome.exit_code = run_report(*options);
    });
}

}  // namespace comflash::tool
