// The device side of the line: the device thread, frame hunting, pacing and
// the timing of each reply. Opening and closing the line is device_line.cpp's.
#include "device_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "errno_text.h"
#include "memory_dump.h"

namespace comflash::emulator {
namespace {

// Headers announcing a longer payload are taken for line noise. Requests up
// to this size are read whole and judged, so an over-long data block is
// answered with a refusal instead of silence.
constexpr size_t MAX_REQUEST_PAYLOAD = 4096;

}  // namespace

// "0a5A" gives the bytes 0x0A and 0x5A. *bytes is written only on success, so a refused text
// leaves the caller's vector as it was.
bool parse_waiting_input(const std::string& hex, std::vector<uint8_t>* bytes) {
    if (bytes == nullptr || hex.empty() || hex.size() % 2 != 0) return false;
    // Checked digit by digit first because std::stoul is looser: it would take a pair such as "+5"
    // or " 5", and throws on a pair with no digits.
    for (char digit : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(digit))) return false;
    }
    std::vector<uint8_t> parsed;
    for (size_t at = 0; at < hex.size(); at += 2) parsed.push_back(uint8_t(std::stoul(hex.substr(at, 2), nullptr, 16)));
    *bytes = std::move(parsed);
    return true;
}

// Changes to the wall clock do not move this clock. Its zero point is arbitrary, so the values are
// good for differences and order, not for dates.
uint64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// The thread must be joined before the members go: it uses them, and destroying a joinable
// std::thread ends the program.
DeviceEmulator::~DeviceEmulator() { stop(); }

bool DeviceEmulator::start(const EmulatorOptions& options, std::string* error) {
    if (thread_.joinable()) {
        if (error != nullptr) *error = "the emulator already runs";
        return false;
    }
    auto failed = [&](const std::string& reason) {
        if (error != nullptr) *error = reason;
        close_line();
        for (int& fd : wake_pipe_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        return false;
    };
    stop();  // a line left by a CloseLine fault

    options_ = options;
    std::string reason;
    if (!open_line(options.tty_path, &reason)) return failed(reason);
    // Non-blocking: a write to a host that reads nothing must not keep stop() waiting.
    const int flags = fcntl(master_fd_, F_GETFL);
    if (flags < 0 || fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0) return failed(errno_text("fcntl"));
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return failed(errno_text("pipe"));

    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.clear();
        for (const FaultRule& rule : options.faults) faults_.push_back(ActiveFault{rule, 0});
        running_ = true;
        stop_requested_ = false;
        flush_requested_ = false;
    }
    input_.clear();
    input_times_.clear();
    line_free_us_ = 0;
    if (!options.waiting_input.empty() && !write_all(options.waiting_input.data(), options.waiting_input.size())) {
        return failed(errno_text("writing the waiting input"));
    }
    thread_ = std::thread(&DeviceEmulator::thread_main, this);
    return true;
}

// Can be called again or with nothing started: every step checks for an open descriptor or a
// joinable thread. Must not be called on the device thread, which would then join itself.
void DeviceEmulator::stop() {
    {
        // The flag is set before the wake byte is written. The other way round, the thread could
        // take the byte, find no request and go back to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, since until then the thread may be polling or writing on these
    // descriptors.
    close_line();
    for (int& fd : wake_pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    // Frees callers still waiting in wait_for_requests() or reset(), whose conditions also end
    // when running_ is false.
    changed_.notify_all();
}

// Turns false as soon as a CloseLine fault is logged, which is before the thread has ended.
bool DeviceEmulator::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

// Takes effect from the next request judged, after the rules already listed. The order matters in
// make_reply(), where a later rule can override an earlier one.
void DeviceEmulator::add_fault(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(ActiveFault{rule, 0});
}

// A reply already built keeps the faults it was given.
void DeviceEmulator::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

void DeviceEmulator::reset() {
    std::unique_lock<std::mutex> lock(mutex_);
    model_.reset();
    log_.clear();
    stats_ = LineStats();
    next_index_ = 0;
    ++generation_;
    for (ActiveFault& fault : faults_) fault.used = 0;
    if (!running_ || !thread_.joinable()) return;
    // The device thread owns the line: it discards what waits on it and says so.
    flush_requested_ = true;
    lock.unlock();
    wake();
    lock.lock();
    changed_.wait(lock, [&] { return !flush_requested_ || !running_; });
}

std::map<uint32_t, std::vector<uint8_t>> DeviceEmulator::memory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_.memory();
}

std::vector<uint8_t> DeviceEmulator::memory_at(uint32_t target_address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = model_.memory().find(target_address);
    return found == model_.memory().end() ? std::vector<uint8_t>() : found->second;
}

std::vector<RequestRecord> DeviceEmulator::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

// Spares the copy of the whole log that log().size() would make.
size_t DeviceEmulator::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.size();
}

LineStats DeviceEmulator::line_stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

uint64_t DeviceEmulator::downloads_completed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_.downloads_completed();
}

// count is the log's total size since the last reset, not a number of further requests. The wait
// also ends early when the device stops running.
bool DeviceEmulator::wait_for_requests(size_t count, uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return log_.size() >= count || !running_; });
    // Asked of the log again rather than taken from the wait, so a device that stops right after
    // logging the last request still gives true.
    return log_.size() >= count;
}

bool DeviceEmulator::dump_memory(const std::string& directory, std::string* error) const {
    return write_memory_dump(directory, memory(), error);
}

bool DeviceEmulator::write_log(const std::string& path, std::string* error) const {
    return write_request_log(path, log(), error);
}

// A failed write is ignored on purpose: when the pipe is full, bytes are already waiting and the
// thread wakes anyway. The byte carries no meaning; the flags under mutex_ say what is wanted.
void DeviceEmulator::wake() {
    if (wake_pipe_[1] >= 0) {
        const uint8_t byte = 1;
        (void)!::write(wake_pipe_[1], &byte, 1);
    }
}

// Handles the wake pipe; false when the thread is to stop.
bool DeviceEmulator::service_wake() {
    // Several wakes may have piled up; they are emptied in one go, since the flags read below hold
    // what was asked.
    uint8_t drain[64];
    while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A stop goes before a waiting flush. thread_main() clears the flush request on its way out,
    // so a waiting reset() is still released.
    if (stop_requested_) return false;
    if (flush_requested_) {
        // The lock is not held during the reads and flushes. flush_requested_ stays set meanwhile,
        // so reset() keeps waiting until the line is empty.
        lock.unlock();
        uint8_t discard[4096];
        while (::read(master_fd_, discard, sizeof discard) > 0) {
        }
        // For a pseudo-terminal the reads above took what the host sent, and the slave's input
        // queue holds replies the host has not read yet. A real port has both queues on its one
        // descriptor.
        if (slave_hold_fd_ >= 0) {
            tcflush(slave_hold_fd_, TCIFLUSH);
        } else {
            tcflush(master_fd_, TCIOFLUSH);
        }
        input_.clear();
        input_times_.clear();
        // The next paced request is timed from its own first byte, not from the end of one that
        // was thrown away.
        line_free_us_ = 0;
        lock.lock();
        flush_requested_ = false;
        changed_.notify_all();
    }
    return true;
}

// Returns true once the deadline has passed and false when interrupted() says so. The clock is
// read again on every turn, so an early return from poll() or nanosleep() does no harm.
bool DeviceEmulator::wait_until_us(uint64_t deadline_us) {
    for (;;) {
        const uint64_t now = monotonic_us();
        if (now >= deadline_us) return true;
        const uint64_t rest = deadline_us - now;
        pollfd entries[2] = {{wake_pipe_[0], POLLIN, 0}, {close_watch_fd_, POLLIN, 0}};
        // poll() counts in whole milliseconds and may oversleep, so about one is kept back: with
        // 5000 us left it waits 4 ms and leaves the rest to nanosleep().
        if (rest >= 2000) {
            // Coarse wait on the wake pipe, then a fine sleep for the rest.
            // A host's close is seen here too: a paced exchange takes long.
            if (poll(entries, 2, int((rest - 1000) / 1000)) > 0) {
                if (entries[0].revents & POLLIN) {
                    // Returns with the wake byte still in the pipe, so the main loop's poll() sees
                    // it and service_wake() acts on it. A wake without an interruption is read
                    // away below, or poll() would return at once every time.
                    if (interrupted()) return false;
                    uint8_t drain[64];
                    (void)!::read(wake_pipe_[0], drain, sizeof drain);
                }
                if (entries[1].revents & POLLIN) release_stale_claim();
            }
        } else {
            timespec pause{0, long(rest) * 1000L};
            nanosleep(&pause, nullptr);
        }
    }
}

// The device thread: waits for a wake, input or a host's close, collects bytes in input_ and lets
// parse_input() answer the whole frames. It leaves on a stop, a lost line or a CloseLine fault,
// and closes the line itself.
void DeviceEmulator::thread_main() {
    for (;;) {
        // With no frame begun there is nothing to time out, so the wait has no limit.
        int timeout_ms = -1;
        if (!input_.empty()) {
            // A frame under way: wait for its next byte only so long.
            const uint64_t deadline = last_input_us_ + uint64_t(options_.frame_timeout_ms) * 1000u;
            const uint64_t now = monotonic_us();
            // Rounded up: 1500 us left become 2 ms. Rounded down, the last part of a millisecond
            // would become 0 and the loop would spin until the deadline.
            timeout_ms = deadline > now ? int((deadline - now + 999) / 1000) : 0;
        }
        pollfd entries[3] = {{wake_pipe_[0], POLLIN, 0}, {master_fd_, POLLIN, 0}, {close_watch_fd_, POLLIN, 0}};
        const int ready = poll(entries, 3, timeout_ms);
        // A signal is no reason to end; the pass goes on without events and the loop polls again.
        if (ready < 0 && errno != EINTR) break;
        if (entries[0].revents & POLLIN) {
            if (!service_wake()) break;
            // Polls again rather than using the other results, since a flush may just have taken
            // the input they announce.
            continue;
        }
        if (entries[2].revents & POLLIN) {
            release_stale_claim();
            // If the close was the only event, there is nothing to read; otherwise the master's
            // events are still handled in this pass.
            if (ready == 1) continue;
        }
        if (entries[1].revents & POLLIN) {
            uint8_t chunk[4096];
            const ssize_t n = ::read(master_fd_, chunk, sizeof chunk);
            if (n > 0) {
                // All bytes of one read get the same time. input_times_ must stay as long as
                // input_, as parse_input() looks times up by byte position.
                last_input_us_ = monotonic_us();
                input_.insert(input_.end(), chunk, chunk + n);
                input_times_.insert(input_times_.end(), size_t(n), last_input_us_);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;  // the line went away
            }
        } else if (entries[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Tested only when there is no input, so bytes that arrived before a hang-up are still
            // read first.
            break;
        }
        if (!parse_input()) break;
        // Reads the clock afresh because parse_input() may have spent a long time sending a reply.
        if (!input_.empty() && monotonic_us() >= last_input_us_ + uint64_t(options_.frame_timeout_ms) * 1000u) {
            // The rest of this frame is not coming: hunt again after its sync byte.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++stats_.truncated;
            }
            // Just one byte goes, because that sync byte may have been noise with a real request
            // right behind it, which the next line then finds.
            drop_input(1);
            if (!parse_input()) break;
        }
    }
    // Closed before running_ turns false, so whoever is woken below finds the line already gone.
    // Clearing flush_requested_ releases a reset() that was still waiting.
    close_line();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    flush_requested_ = false;
    changed_.notify_all();
}

// Runs the device without a line or thread: write_all() appends to *replies instead of writing. An
// unfinished frame stays in input_ for the next call, and no frame timeout applies here. False
// means refused, or that the device ended the exchange.
bool DeviceEmulator::receive(const uint8_t* bytes, size_t count, std::vector<uint8_t>* replies) {
    if (thread_.joinable() || replies == nullptr) return false;
    const uint64_t now = monotonic_us();
    last_input_us_ = now;
    input_.insert(input_.end(), bytes, bytes + count);
    input_times_.insert(input_times_.end(), count, now);
    replies_ = replies;
    const bool open = parse_input();
    // Cleared so that later writes go to a line again and do not touch the caller's vector after
    // this call.
    replies_ = nullptr;
    return open;
}

// Removes from both queues together, so that input_times_[i] remains the arrival time of
// input_[i]. count must not exceed what is queued.
void DeviceEmulator::drop_input(size_t count) {
    input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(count));
    input_times_.erase(input_times_.begin(), input_times_.begin() + std::ptrdiff_t(count));
}

bool DeviceEmulator::parse_input() {
    for (;;) {
        // Bytes from before a reset are not for the new one.
        if (interrupted()) return !stop_requested();
        size_t skipped = 0;
        while (skipped < input_.size() && input_[skipped] != FRAME_SYNC) ++skipped;
        if (skipped > 0) {
            drop_input(skipped);
            std::lock_guard<std::mutex> lock(mutex_);
            stats_.bytes_dropped += skipped;
        }
        if (input_.size() < FRAME_HEADER_LENGTH) return true;
        if (wire::header_check(input_.data()) != input_[7]) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++stats_.bad_headers;
            }
            drop_input(1);
            continue;
        }
        const size_t payload_length = wire::le16(input_.data() + 5);
        if (payload_length > MAX_REQUEST_PAYLOAD) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++stats_.oversized;
            }
            drop_input(1);
            continue;
        }
        const size_t frame_length = FRAME_HEADER_LENGTH + payload_length;
        if (input_.size() < frame_length) return true;
        const std::vector<uint8_t> frame(input_.begin(), input_.begin() + std::ptrdiff_t(frame_length));
        const uint64_t first_byte_us = input_times_[0];
        const uint64_t received_us = input_times_[frame_length - 1];
        drop_input(frame_length);
        if (!handle_frame(frame, first_byte_us, received_us)) return false;
    }
}

bool DeviceEmulator::handle_frame(const std::vector<uint8_t>& frame, uint64_t first_byte_us, uint64_t received_us) {
    if (options_.pace) {
        // The request is whole on a real line only after its line time.
        const uint64_t start = line_free_us_ > first_byte_us ? line_free_us_ : first_byte_us;
        line_free_us_ = start + uint64_t(double(frame.size()) * LINE_BYTE_US + 0.5);
        if (!wait_until_us(line_free_us_)) return !stop_requested();
        received_us = line_free_us_;
    }

    Pending pending;
    pending.record.first_byte_us = first_byte_us;
    pending.record.received_us = received_us;
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.generation = generation_;
        pending.record.index = next_index_++;
        pending.record.verdict = model_.judge(frame, pending.record);
        reply = make_reply(faults_, pending.record);
    }

    if (reply.close_line) {
        // Logged and stopped before the host can see the line go.
        commit(pending, true);
        close_line();
        return false;
    }
    if (!reply.send) {
        commit(pending, false);
        return true;
    }
    const bool sent = send_reply(reply, pending);
    if (!pending.committed) commit(pending, false);
    return sent || !stop_requested();
}

// Called once per request. Waiters are notified even when the record is dropped, and committed is
// set, so handle_frame() does not try again.
void DeviceEmulator::commit(Pending& pending, bool line_closed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending.generation == generation_) log_.push_back(pending.record);
    pending.committed = true;
    if (line_closed) running_ = false;
    changed_.notify_all();
}

bool DeviceEmulator::send_reply(const Reply& reply, Pending& pending) {
    // Counted from the request's arrival (on a paced line: from its last byte
    // whole), as a device that takes that long to answer would.
    if (reply.delay_ms > 0 && !wait_until_us(pending.record.received_us + uint64_t(reply.delay_ms) * 1000u)) {
        return false;
    }
    // Pieces: noise and the sync byte, header bytes 1-3, header bytes 4-7,
    // the first payload byte, the rest.
    std::vector<size_t> cuts = {0};
    if (reply.split_gap_ms > 0) {
        for (size_t cut : {reply.sync_at + 1, reply.sync_at + 4, reply.sync_at + 8, reply.sync_at + 9}) {
            if (cut < reply.bytes.size()) cuts.push_back(cut);
        }
    }
    cuts.push_back(reply.bytes.size());
    // The record is logged just before the last byte goes out, so a host that
    // has the whole reply finds its request in the log.
    auto write_last = [&](const uint8_t* data, size_t length) {
        pending.record.replied = true;
        pending.record.reply_us = monotonic_us();
        commit(pending, false);
        return write_all(data, length);
    };
    pending.record.reply_start_us = monotonic_us();
    if (reply.trickle_ms > 0) {
        // Logged as it starts: the rest may take longer than anyone waits.
        if (reply.trickle_from > 0 && !write_all(reply.bytes.data(), reply.trickle_from)) return false;
        pending.record.replied = true;
        pending.record.reply_us = monotonic_us();
        commit(pending, false);
        for (size_t i = reply.trickle_from; i < reply.bytes.size(); ++i) {
            if (!wait_until_us(monotonic_us() + uint64_t(reply.trickle_ms) * 1000u)) return false;
            if (!write_all(reply.bytes.data() + i, 1)) return false;
        }
        return true;
    }
    for (size_t piece = 0; piece + 1 < cuts.size(); ++piece) {
        if (piece > 0 && !wait_until_us(monotonic_us() + uint64_t(reply.split_gap_ms) * 1000u)) return false;
        const uint8_t* data = reply.bytes.data() + cuts[piece];
        const size_t length = cuts[piece + 1] - cuts[piece];
        const bool last_piece = piece + 2 == cuts.size();
        if (options_.pace) {
            // As from a UART: each byte is whole, and handed on, one byte-time
            // after the one before it, the first one byte-time after the start.
            const uint64_t start = monotonic_us();
            for (size_t i = 0; i < length; ++i) {
                if (!wait_until_us(start + uint64_t(double(i + 1) * LINE_BYTE_US + 0.5))) return false;
                const bool ok = last_piece && i + 1 == length ? write_last(data + i, 1) : write_all(data + i, 1);
                if (!ok) return false;
            }
        } else if (!(last_piece ? write_last(data, length) : write_all(data, length))) {
            return false;
        }
    }
    return true;
}

// Returns true when all bytes are handed over. On false, part of them may already be out.
bool DeviceEmulator::write_all(const uint8_t* data, size_t length) {
    if (replies_ != nullptr) {
        replies_->insert(replies_->end(), data, data + length);
        return true;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(master_fd_, data + done, length - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Other errors end the write; a full buffer goes on to the poll below.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The host reads nothing for now: wait for room, or to be stopped.
        pollfd entries[2] = {{wake_pipe_[0], POLLIN, 0}, {master_fd_, POLLOUT, 0}};
        // There is no time limit: a host that does not read holds the reply here until it reads,
        // hangs up or the thread is interrupted.
        if (poll(entries, 2, -1) < 0 && errno != EINTR) return false;
        if (entries[0].revents & POLLIN) {
            // As in wait_until_us(), the byte stays in the pipe for service_wake() to find.
            if (interrupted()) return false;
            uint8_t drain[64];
            (void)!::read(wake_pipe_[0], drain, sizeof drain);
        }
        if (entries[1].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    }
    return true;
}

// Takes the lock itself, so it must not be called with mutex_ held: a std::mutex cannot be locked
// twice by one thread. Code that holds the lock uses the _locked form.
bool DeviceEmulator::stop_requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_requested_locked();
}

// Long waits and the parser ask this between steps, so the thread gets back to service_wake()
// soon; the same locking rule applies.
bool DeviceEmulator::interrupted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_locked();
}

}  // namespace comflash::emulator
