// Several ports at once: one child process per port (the library runs one
// download per process), each a copy of this program started as
// `flash --child --port P IMAGE`, whose JSON lines are read here.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "flash.h"
#include "flash_events.h"
#include "json.h"
#include "os.h"
#include "progress.h"

namespace comflash::tool {

namespace {

using Clock = std::chrono::steady_clock;

// One line from a child, or the end of its output. The index is the port's place in flash_many()'s
// states. A reader posts exactly one end entry, after its last line, and the main loop counts on
// that to finish.
struct ChildLine {
    size_t index = 0;
    bool end = false;
    std::string text;
};

// Filled by the reader threads and the interrupt watcher; never destroyed
// (see flash_one.cpp: the process may end while those threads still run).
struct Inbox {
    // Guards both lines and interrupted; whoever changes either does so under it and then notifies
    // changed.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ChildLine> lines;
    bool interrupted = false;
};

Inbox& inbox() {
    static Inbox* box = new Inbox;
    return *box;
}

// Belongs to the thread that runs flash_many(). The readers get only an index and the child's
// pointer and report through the inbox, so these fields need no lock.
struct PortState {
    std::string label;
    std::unique_ptr<os::ChildProcess> child;
    std::thread reader;
    bool started = false;
    bool finished = false;  // a result event arrived
    bool ended = false;     // its output ended
    Clock::time_point start_time;
    uint64_t expected_ms = 0;
    std::string result;  // result name, "interrupted", or the failure text
    // Not 0 until a report says so, so a port that never reports cannot count as programmed.
    int exit_code = -1;
    uint64_t elapsed_ms = 0;
    std::string message;
};

std::string field(const std::map<std::string, JsonScalar>& fields, const char* name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second.text;
}

// Gives 0 for a missing or empty field and for text with anything but digits: "1200" gives 1200,
// while "-5" and "1.5" give 0.
uint64_t number_field(const std::map<std::string, JsonScalar>& fields, const char* name) {
    const std::string text = field(fields, name);
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

// Insists on a JSON number, so a string "0" yields the fallback and is not mistaken for success.
int int_field(const std::map<std::string, JsonScalar>& fields, const char* name, int fallback) {
    const auto it = fields.find(name);
    if (it == fields.end() || it->second.kind != JsonScalar::Kind::number) return fallback;
    return std::atoi(it->second.text.c_str());
}

// Shows the run in one of several ways: JSON lines on stdout, rows redrawn on a terminal's stderr,
// or plain lines on stderr; quiet leaves out the live part. flash_many() calls it from a single
// thread, so it has no lock.
class MultiDisplay {
public:
    MultiDisplay(bool terminal, bool json, bool quiet) : terminal_(terminal), json_(json), quiet_(quiet) {}

    void set_ports(const std::vector<PortState>& ports) {
        for (const PortState& p : ports) width_ = p.label.size() > width_ ? p.label.size() : width_;
    }

    // Expects apply_event() to have run first, because the text printed below takes the expected
    // time, result and elapsed time from the port's state and not from the fields.
    void line_from_child(const PortState& port, const std::string& raw, const std::map<std::string, JsonScalar>& f,
                         bool parsed) {
        if (json_) {
            if (parsed) {
                if (!(quiet_ && field(f, "event") == "progress")) print(stdout, raw);
            } else {
                // Wraps whatever else the child printed in an event of its own, so that a reader
                // of stdout still gets JSON on each line.
                JsonObject o;
                o.add("event", "output").add("port", port.label).add("text", raw);
                print(stdout, o.str());
            }
            return;
        }
        // On a terminal draw() shows the same facts in the rows, and a line printed here would
        // upset its cursor movement.
        if (terminal_ || quiet_) return;
        const std::string event = field(f, "event");
        if (event == "start") {
            print(stderr, "comflash: " + pad(port.label) + " started, about " + format_seconds(port.expected_ms));
        } else if (event == "result" || event == "error") {
            print(stderr, "comflash: " + pad(port.label) + " " + port.result + " after " +
                              format_seconds(port.elapsed_ms));
        }
    }

    void draw(const std::vector<PortState>& ports) {
        if (!terminal_) return;
        std::string out;
        // Goes back to the first row: the cursor rests below the last one, so four ports mean four
        // lines up. On the first call there is nothing to go back over.
        if (drawn_) out += "\x1b[" + std::to_string(ports.size()) + "A";
        for (const PortState& p : ports) {
            out += "\r" + pad(p.label) + "  ";
            // Comes before the started test, as started stays set once the download is over.
            if (p.finished || p.ended) {
                out += p.result.empty() ? std::string("ended") : p.result;
                if (p.finished) out += "  " + format_seconds(p.elapsed_ms);
            } else if (p.started) {
                const uint64_t elapsed =
                    uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.start_time).count());
                // An estimate from the time passed against the expected time; the children's
                // progress events play no part in it.
                const unsigned percent = progress_percent(elapsed, p.expected_ms);
                out += progress_bar(percent, 30) + " " + std::to_string(percent) + "%  " + format_seconds(elapsed);
            } else {
                out += "starting";
            }
            out += "\x1b[K\n";
        }
        drawn_ = true;
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
    }

    void summary(const std::vector<PortState>& ports, bool interrupted, int exit_code) {
        size_t succeeded = 0;
        // Success is exit code 0 alone, so ports that were not started or gave no result count as
        // failed.
        for (const PortState& p : ports) succeeded += p.exit_code == 0 ? 1 : 0;
        if (json_) {
            std::string failed = "[";
            for (const PortState& p : ports) {
                if (p.exit_code == 0) continue;
                // The text begins as "[", so a size above 1 means a name is already there and a
                // comma is due. COM3 and COM7 give ["COM3","COM7"], with the closing bracket added
                // below.
                if (failed.size() > 1) failed += ",";
                failed += json_string(p.label);
            }
            JsonObject o;
            o.add("event", "summary").add("ports", uint64_t(ports.size())).add("succeeded", uint64_t(succeeded));
            o.add("failed", uint64_t(ports.size() - succeeded)).add_raw("failed_ports", failed + "]");
            o.add("interrupted", interrupted).add("exit_code", exit_code);
            print(stdout, o.str());
            return;
        }
        for (const PortState& p : ports) {
            print(stdout, pad(p.label) + "  " + p.result + "  " + format_seconds(p.elapsed_ms) + "  (exit code " +
                              std::to_string(p.exit_code) + ")");
            // Goes to stderr, so that stdout holds just the table and the total.
            if (p.exit_code != 0 && !p.message.empty()) print(stderr, "comflash: " + p.label + ": " + p.message);
        }
        print(stdout, std::to_string(succeeded) + " of " + std::to_string(ports.size()) + " ports programmed" +
                          (interrupted ? ", interrupted" : "") + " (exit code " + std::to_string(exit_code) + ")");
    }

private:
    std::string pad(const std::string& label) const {
        // The size test also keeps the subtraction from wrapping round when a label is longer than
        // the width.
        return label.size() >= width_ ? label : label + std::string(width_ - label.size(), ' ');
    }

    static void print(std::FILE* stream, const std::string& line) {
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        // Flushed line by line, so that a program reading our output through a pipe sees each
        // event as it happens.
        std::fflush(stream);
    }

    bool terminal_;
    bool json_;
    bool quiet_;
    size_t width_ = 0;
    bool drawn_ = false;
};

// Moves a port's state on by one event. Other events, progress among them, change nothing.
void apply_event(PortState& port, const std::map<std::string, JsonScalar>& f) {
    const std::string event = field(f, "event");
    if (event == "start") {
        port.started = true;
        // The moment the parent handles the event, on its own clock, which is the one draw()
        // measures against.
        port.start_time = Clock::now();
        port.expected_ms = number_field(f, "expected_ms");
    } else if (event == "result") {
        port.finished = true;
        port.result = field(f, "result");
        // A result without a numeric exit code counts as an internal error, never as success.
        port.exit_code = int_field(f, "exit_code", to_int(ExitCode::internal_error));
        port.elapsed_ms = number_field(f, "elapsed_ms");
        port.message = field(f, "message");
    } else if (event == "error") {
        port.finished = true;
        port.result = "error";
        port.exit_code = int_field(f, "exit_code", to_int(ExitCode::internal_error));
        port.message = field(f, "message");
    }
}

}  // namespace

// Starts a child per port, handles their lines until the output of each has ended, then collects
// the exit states and sums up. The loaded image goes unused: a child gets the file's path and
// loads it for itself.
int flash_many(const std::vector<PortArgument>& ports, const LoadedImage& /*image*/, const FlashOptions& options) {
    Inbox& box = inbox();
    // Set up before the first child starts, so an interrupt during start-up is remembered and
    // acted on when the loop begins. The callback only sets a flag; the children are told from the
    // main loop.
    os::watch_interrupts(
        [&box] {
            std::lock_guard<std::mutex> lock(box.mutex);
            box.interrupted = true;
            box.changed.notify_all();
        },
        false);

    const std::string executable = os::executable_path();
    if (executable.empty()) {
        std::fprintf(stderr, "comflash: cannot find this program's own executable to start one copy per port\n");
        return to_int(ExitCode::internal_error);
    }

    MultiDisplay display(!options.json && !options.quiet && os::is_terminal(stderr), options.json, options.quiet);
    std::vector<PortState> states(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        states[i].label = ports[i].is_path() ? ports[i].path : "COM" + std::to_string(ports[i].number);
    }
    display.set_ports(states);

    size_t running = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        PortState& state = states[i];
        std::string error;
        // The port goes over as the user typed it, so the child parses the same text. The "--"
        // keeps an image name that begins with a dash from being taken for an option.
        state.child = os::start_child(executable,
                                      {"flash", "--child", "--port", ports[i].text, "--", options.image}, error);
        // The other ports carry on. This one is not added to running, as it has no reader to post
        // an end for it, and it already has its result for the summary.
        if (!state.child) {
            state.finished = state.ended = true;
            state.result = "not started";
            state.exit_code = to_int(ExitCode::internal_error);
            state.message = error;
            continue;
        }
        ++running;
        // The reader uses this plain pointer, so the child object has to outlive it; states keeps
        // it until after the join below.
        os::ChildProcess* child = state.child.get();
        state.reader = std::thread([&box, child, i] {
            std::string line;
            // Waits for the child without holding the lock and takes it only to post a line, so a
            // silent child does not hold up the others.
            while (child->read_line(line)) {
                std::lock_guard<std::mutex> lock(box.mutex);
                box.lines.push_back({i, false, line});
                box.changed.notify_all();
            }
            std::lock_guard<std::mutex> lock(box.mutex);
            // Queued behind the child's last line, so all its output has been handled by the time
            // the port is marked as ended.
            box.lines.push_back({i, true, {}});
            box.changed.notify_all();
        });
    }

    bool interrupted = false;
    display.draw(states);
    std::unique_lock<std::mutex> lock(box.mutex);
    while (running > 0) {
        // Wakes after 200 ms even when nothing arrives, so the elapsed times and bars keep moving.
        // The test of the local interrupted flag matters: without it, an interrupt already dealt
        // with would end each wait at once and the loop would spin.
        box.changed.wait_for(lock, std::chrono::milliseconds(200),
                             [&] { return !box.lines.empty() || (box.interrupted && !interrupted); });
        if (box.interrupted && !interrupted) {
            interrupted = true;
            // Passed on once, to the children still running. The loop then goes on until their
            // output ends, so that their own final events are still read.
            for (PortState& state : states) {
                if (state.child && !state.ended) state.child->interrupt();
            }
        }
        std::deque<ChildLine> lines;
        // Takes the whole queue in one step, so the readers can go on posting while the lines are
        // parsed and drawn without the lock.
        lines.swap(box.lines);
        lock.unlock();
        for (const ChildLine& line : lines) {
            PortState& state = states[line.index];
            if (line.end) {
                state.ended = true;
                // Counts the end of output and not the result event, as a child may print more
                // after its result.
                --running;
                continue;
            }
            std::map<std::string, JsonScalar> fields;
            const bool parsed = parse_flat_json(line.text, fields);
            // Has to come before line_from_child(), which prints from the updated state.
            if (parsed) apply_event(state, fields);
            display.line_from_child(state, line.text, fields, parsed);
        }
        display.draw(states);
        lock.lock();
    }
    lock.unlock();

    for (PortState& state : states) {
        // Does not block for long: the loop ended only after each reader had posted its end entry,
        // the last thing it does. A port that was not started has no thread to join.
        if (state.reader.joinable()) state.reader.join();
        if (!state.child) continue;
        std::string how;
        const int status = state.child->wait(how);
        // A process that reported nothing is a failure even if it exited with 0; one that did
        // report keeps the exit code from its event, whatever its status here.
        if (!state.finished) {
            state.result = "no result";
            state.exit_code = to_int(interrupted ? ExitCode::interrupted : ExitCode::internal_error);
            state.message = "its process ended without reporting a result (" +
                            (status >= 0 ? "exit code " + std::to_string(status) : how) + ")";
        }
    }
    // Once more, because the loop above may have given ports the result "no result".
    display.draw(states);

    bool all_ok = true;
    for (const PortState& state : states) all_ok = all_ok && state.exit_code == 0;
    // An interrupt outranks the rest, even if each port was programmed. Otherwise ports that ended
    // with 0 and 0 give ok, while 0 and 3 give ports_failed; the separate codes stay in the
    // summary.
    const ExitCode code = interrupted ? ExitCode::interrupted : all_ok ? ExitCode::ok : ExitCode::ports_failed;
    // In JSON mode the summary event's "interrupted" value tells this instead.
    if (interrupted && !options.json) {
        std::fprintf(stderr, "comflash: interrupted: devices whose download did not finish may be partly "
                             "programmed; flash them again before use\n");
    }
    display.summary(states, interrupted, to_int(code));
    return to_int(code);
}

}  // namespace comflash::tool
