// comflash report: the summary of station reports, from one station or
// many, JSON lines and CSV alike; with --dashboard the same page a station
// serves, for the finished records.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "command_error.h"
#include "commands/commands.h"
#include "dashboard/dashboard_board.h"
#include "dashboard/dashboard_server.h"
#include "file_io.h"
#include "flash/print_line.h"
#include "os/interrupt_latch.h"
#include "os/files.h"
#include "report/report_summary.h"

namespace comflash::tool {

namespace {

// Reads station reports, sums them up, prints the summary and, if asked, serves the same records
// as a dashboard until interrupted. run_report drops files named twice, then read_report_file
// feeds each remaining file in chunks to a ReportReader, whose entries reach the summer through
// the on_entry callback. Lines that are not records are collected as problems; they go to stderr
// and may change the exit code, but do not stop the run. The dashboard is built from the finished
// summary, not from the files.
struct ReportOptions {
    std::vector<std::string> files;
    bool json = false;
    std::string dashboard;
};

// Reads `path` into `contents` a chunk at a time, however large it is.
// Throws CommandError when it cannot be read.
void read_report_file(const std::string& path, ReportContents& contents) {
    const bool from_stdin = is_standard_input(path);
    std::FILE* file = from_stdin ? os::standard_input() : os::open_file(path, "rb");
    if (file == nullptr)
        throw CommandError(ExitCode::file_error, "cannot open '" + path + "': " + std::strerror(errno));
    // Standard input is not opened here, so it is not closed here either; every way out after a
    // successful open goes through this.
    const auto close = [&] {
        if (!from_stdin) std::fclose(file);
    };
    // Regular files only: a device may never end, a FIFO may never be written.
    if (!from_stdin && !os::regular_file_size(file)) {
        // Asked for while the file is still open, since the name is found through its handle.
        const std::string type = os::file_type_name(file);
        close();
        throw CommandError(ExitCode::file_error,
                           "'" + path + "' is a " + type + ", not a regular file: name a report file");
    }
    ReportReader reader(from_stdin ? "standard input" : path, contents);
    std::vector<char> chunk(size_t(1) << 16);
    for (;;) {
        // A short read means the end of the file or an error, told apart after the loop. A file of
        // 150000 bytes comes as 65536, 65536 and 18928; one of exactly 65536 needs a second read
        // that returns 0.
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        reader.add(std::string_view(chunk.data(), got));
        if (got < chunk.size()) break;
    }
    const bool failed = std::ferror(file) != 0;
    // Saved before closing, because fclose may change errno and the message would then give the
    // wrong cause.
    const int read_errno = errno;
    close();
    if (failed) throw CommandError(ExitCode::file_error, "cannot read '" + path + "': " + std::strerror(read_errno));
    // Reached only when the whole file was read: after a read error the reader is not told that
    // its input is complete.
    reader.finish();
}

// The files named, each once: a file named twice (by the same or another
// path) would count its devices twice.
std::vector<std::string> distinct_files(const std::vector<std::string>& files) {
    std::vector<std::string> distinct;
    for (const std::string& file : files) {
        const auto same = std::find_if(distinct.begin(), distinct.end(), [&](const std::string& earlier) {
            // Equal names match without asking the system, which also catches - given twice. A
            // later - is compared by name alone, as it is no path to look up.
            return earlier == file || (!is_standard_input(file) && os::same_file(earlier, file));
        });
        if (same == distinct.end()) {
            // The first mention is kept, so files are read in the order given.
            distinct.push_back(file);
        } else {
            print_line(stderr, "comflash report: '" + file + "' is the same file as '" + *same +
                                   "', given earlier: its records are counted once");
        }
    }
    return distinct;
}

// "FILE:LINE: what; skipped ...", or for a cut row of several lines
// "FILE:FIRST-LAST: ...".
std::string problem_line(const ReportProblem& p) {
    std::string where = p.file + ":" + std::to_string(p.line);
    if (p.lines > 1) where += "-" + std::to_string(p.line + p.lines - 1);
    const std::string what = p.lines > 1 ? "its " + std::to_string(p.lines) + " lines skipped" : "skipped";
    return "comflash report: " + where + ": " + p.text + "; " + what +
           (p.cut ? " (a station stopped while writing it)" : ": the figures leave it out, mend or remove it");
}

// Returns file_error when a malformed line was skipped, even though the summary was printed, and
// throws when a file cannot be read, in which case no summary is printed.
ExitCode run_report(const ReportOptions& options) {
    ListenAddress address;
    std::string error;
    // Parsed before any file is read, so a mistyped address is reported at once and not after a
    // long read.
    if (!options.dashboard.empty() && !parse_listen_address(options.dashboard, address, error)) {
        throw CommandError(ExitCode::usage, "--dashboard " + error);
    }
    const std::vector<std::string> files = distinct_files(options.files);
    // Summed as they are read: a year of records is never held whole.
    ReportSummer summer(!options.dashboard.empty());
    ReportContents contents;
    // Must be set before the first file is read, as it is the path from the readers to the summer.
    // One ReportContents serves all the files, so the problems of all of them gather in one list.
    contents.on_entry = [&](const ReportEntry& entry) { summer.add(entry); };
    for (const std::string& file : files) read_report_file(file, contents);
    // The problems are moved into the summary; from here on they are read from there and no longer
    // from `contents`.
    const ReportSummary summary = summer.finish(files, std::move(contents.problems));
    bool malformed = false;
    for (const ReportProblem& p : summary.problems) {
        // A cut record gets a warning but leaves the exit code alone, as a station that stopped
        // mid-write is expected. One other problem among many cut ones is enough to set this.
        malformed = malformed || !p.cut;
        print_line(stderr, problem_line(p));
    }
    const std::string out =
        options.json ? to_json_line(report_summary_json(summary)) + "\n" : report_summary_text(summary);
    std::fputs(out.c_str(), stdout);
    // Flushed before the dashboard starts, so the summary is out while the command waits for
    // Ctrl-C.
    if (std::fflush(stdout) != 0) throw CommandError(ExitCode::file_error, "cannot write the summary to stdout");

    if (!options.dashboard.empty()) {
        InterruptLatch& latch = InterruptLatch::watch(false);  // before the server's thread
        // Declared before the server, which is given a reference to work from: locals are
        // destroyed in reverse order, so the server goes first and the board is still there while
        // it ends.
        DashboardBoard board({false, "", "", "", options.files});
        for (const DashboardRecord& device : summary.devices) board.add_record(device);
        for (const ReportProblem& p : summary.problems) {
            board.add_notice(p.file + ":" + std::to_string(p.line) + ": " + p.text +
                             (p.lines > 1 ? "; its " + std::to_string(p.lines) + " lines skipped" : "; skipped"));
        }
        // Follows the last record and notice and comes before the server exists, so the page shows
        // a finished run from the first request.
        board.set_stopped();
        DashboardServer server(address, board);
        print_line(stderr,
                   "comflash report: the reports' dashboard is at " + server.url() + " (read-only); Ctrl-C ends it");
        std::unique_lock<std::mutex> lock(latch.mutex());
        // A wait that ends after 60 seconds without an interrupt just starts again; the server
        // does its work meanwhile.
        while (!latch.wait_for(lock, std::chrono::milliseconds(60000), [&] { return latch.is_set(); })) {
        }
    }
    // Also applies after the dashboard: ending it with Ctrl-C gives 3 if a malformed line was
    // skipped, otherwise 0.
    return malformed ? ExitCode::file_error : ExitCode::ok;
}

}  // namespace

void add_report_command(CLI::App& app, CommandOutcome& outcome) {
    auto options = std::make_shared<ReportOptions>();
    CLI::App* command = app.add_subcommand("report", "Sum up station reports: yield, failures and times.");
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
        "seconds of the finished devices; the first and last record. A file named twice is read once. A last line "
        "cut short is skipped with a warning; any other line that is not a record is named by file and line and "
        "skipped, and the exit code is then 3.");
    command->callback([options, &outcome] {
        // Set before run_report, so a CommandError thrown from it is printed as an error object
        // when --json was given.
        outcome.errors = options->json ? ErrorOutput::json_and_text : ErrorOutput::text;
        outcome.exit_code = run_report(*options);
    });
}

}  // namespace comflash::tool
