// What one download costs the engine itself: CPU time per 1488-byte data
// block with a device that answers at once, for a plain and an encrypted
// image, beside two baselines measured in the same run (copying a block, and
// decrypting one with the same AES code but without the engine around it);
// and the heap allocations of one run, counted by a replaced operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "comflash.h"
#include "crypto/aes128_decrypt.h"
#include "engine/download_engine.h"
#include "engine/image_format.h"
#include "platform/platform.h"
#include "support/test_image.h"

// ---- allocation counting ---------------------------------------------------

namespace {
// Gate for the two totals below: operator new serves the whole process, but count_allocations()
// opens the gate just around one engine run. The totals are atomic because allocations may come
// from more than one thread; relaxed order is enough for plain sums.
std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};
std::atomic<size_t> allocated_bytes{0};

void* counted_alloc(size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which operator new would take for exhausted memory, so an empty
    // request gets one byte. The byte total still records the 0 that was asked for.
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(size_t size) {
    void* p = counted_alloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Forwards to the single-object form, so an array is counted once and gets the same bad_alloc on
// failure.
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
// Memory from the replaced operator new comes from malloc, so each matching delete form has to end
// in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// ---- an instant clock and device -------------------------------------------

namespace comflash {
namespace {
// Time moves one millisecond per reading instead of with the wall clock. A loop that waits 100 ms
// by polling the tick therefore ends after about 100 readings, and no timeout can hang the
// benchmark.
uint32_t ticks = 0;
}
uint32_t platform_tick_ms() { return ticks++; }
void platform_sleep_ms(uint32_t) {}
}  // namespace comflash

namespace {

using namespace comflash;

// Acknowledges every request at once: remembers the sequence number of the
// last request header and serves the acknowledgement frame byte by byte.
struct InstantDevice {
    // One frame reused for all replies; write() changes just its last byte, to the sequence number
    // of the request being answered.
    static inline uint8_t reply[10] = {0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB, 0x05, 0x00};
    // Starting at the end means there is nothing to read until the first request rewinds it to 0.
    static inline uint32_t cursor = sizeof reply;
    static inline bool block_follows = false;

    static uint32_t write(const uint8_t* data, uint32_t count) {
        // The write after a data header is the block itself. It must not be parsed as a header,
        // since its bytes 8 and 9 are payload; the reply was already prepared when the header
        // came.
        if (block_follows) {
            block_follows = false;
            benchmark::DoNotOptimize(data[count - 1]);
            return count;
        }
        block_follows = data[8] == 1;  // a data block's header: its bytes come next
        reply[9] = data[9];
        cursor = 0;
        return count;
    }

    // Hands out what is left of the reply, up to `count`: reads of 4 bytes return 4, 4, 2 and then
    // 0. An exhausted reply still returns 1, with *received at 0.
    static uint32_t read(uint8_t* buffer, uint32_t count, uint32_t* received) {
        uint32_t n = 0;
        while (n < count && cursor < sizeof reply) buffer[n++] = reply[cursor++];
        *received = n;
        return 1;
    }
};

constexpr uint32_t BLOCKS_PER_SEGMENT = 64;
// 64 * 1488 = 95232 bytes, a whole number of blocks, so no segment ends in a short block that
// would skew the cost per block. A run has 3 * 64 = 192 blocks.
constexpr uint32_t SEGMENT_LENGTH = BLOCKS_PER_SEGMENT * MAX_BLOCK_LENGTH;
constexpr uint32_t BLOCKS_PER_RUN = 3 * BLOCKS_PER_SEGMENT;

std::vector<uint8_t> bench_image(bool encrypted) {
    testing::TestImageContents contents;
    for (uint32_t entry = 0; entry < 3; ++entry)
        contents.segments[entry] = testing::pattern_bytes(SEGMENT_LENGTH, entry);
    if (encrypted) {
        contents.cipher_mode = CIPHER_AES128;
        for (size_t i = 0; i < 16; ++i) contents.key[i] = uint8_t(i * 7 + 1);
        // Stored as is: random bytes decrypt as fast as real ciphertext.
    }
    return testing::make_test_image(contents);
}

// One engine serves the allocation counts and both engine benchmarks, so whatever state it keeps
// carries over from run to run. It is built on the first call.
DownloadEngine& bench_engine() {
    static DownloadEngine engine;
    engine.read_fn = &InstantDevice::read;
    engine.write_fn = &InstantDevice::write;
    return engine;
}

// One iteration is one complete download, so the per-block figure also carries a 1/192 share of
// whatever the engine does outside the data blocks. The image is built before timing starts.
void run_download(benchmark::State& state, bool encrypted) {
    const std::vector<uint8_t> image = bench_image(encrypted);
    DownloadEngine& engine = bench_engine();
    for (auto _ : state) {
        const uint32_t result = engine.run(image.data(), uint32_t(image.size()));
        if (result != RESULT_OK) state.SkipWithError("download failed");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BLOCKS_PER_RUN);
    state.SetBytesProcessed(int64_t(state.iterations()) * 3 * SEGMENT_LENGTH);
}

void BM_EnginePlain(benchmark::State& state) { run_download(state, false); }
void BM_EngineEncrypted(benchmark::State& state) { run_download(state, true); }

// Baselines, per run of the same number of blocks.
void BM_BaselineCopy(benchmark::State& state) {
    const std::vector<uint8_t> image = bench_image(false);
    uint8_t block[MAX_BLOCK_LENGTH];
    for (auto _ : state) {
        for (uint32_t b = 0; b < BLOCKS_PER_RUN; ++b) {
            // Offset 56 skips the image header. The source moves on with each block, as it does in
            // a download, instead of copying the same cached 1488 bytes again and again.
            std::memcpy(block, image.data() + 56 + size_t(b) * MAX_BLOCK_LENGTH, MAX_BLOCK_LENGTH);
            benchmark::DoNotOptimize(block);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BLOCKS_PER_RUN);
}

void BM_BaselineDecrypt(benchmark::State& state) {
    const std::vector<uint8_t> image = bench_image(true);
    // In an encrypted image the 16-byte key follows the 56-byte header, so the key is read at 56
    // and the data starts at 56 + 16 = 72.
    AesDecryptSchedule* schedule = aes_new_decrypt_schedule(image.data() + 56, 16);
    uint8_t block[MAX_BLOCK_LENGTH];
    for (auto _ : state) {
        for (uint32_t b = 0; b < BLOCKS_PER_RUN; ++b) {
            const uint8_t* from = image.data() + 72 + size_t(b) * MAX_BLOCK_LENGTH;
            for (uint32_t i = 0; i < MAX_BLOCK_LENGTH / AES_BLOCK_SIZE; ++i) {
                aes_decrypt_block(schedule, from + 16 * i, block + 16 * i);
            }
            benchmark::DoNotOptimize(block);
            benchmark::ClobberMemory();
        }
    }
    aes_free_schedule(schedule);
    state.SetItemsProcessed(int64_t(state.iterations()) * BLOCKS_PER_RUN);
}

BENCHMARK(BM_BaselineCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnginePlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineDecrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineEncrypted)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's CPU time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Aggregates are passed over, and a run without iterations is skipped because its time could
    // not be divided. Accumulated time is in seconds: 0.5 s over 2500 iterations gives 200000 ns
    // per run, about 1042 ns per block. A later run of the same name replaces the earlier value.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                cpu_ns[run.benchmark_name()] = run.cpu_accumulated_time * 1e9 / double(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu_ns;
};

void count_allocations(bool encrypted, size_t& count, size_t& bytes) {
    // Image and engine are made before counting starts, so their own allocations stay out of the
    // totals.
    const std::vector<uint8_t> image = bench_image(encrypted);
    DownloadEngine& engine = bench_engine();
    allocations = 0;
    allocated_bytes = 0;
    counting = true;
    const uint32_t result = engine.run(image.data(), uint32_t(image.size()));
    counting = false;
    count = allocations;
    bytes = allocated_bytes;
    if (result != RESULT_OK) std::printf("(allocation run failed: 0x%08X)\n", unsigned(result));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    size_t plain_count = 0, plain_bytes = 0, encrypted_count = 0, encrypted_bytes = 0;
    // The plain run is the shared engine's first, so any buffer it allocates once and keeps would
    // show up in the plain count and not in the encrypted one.
    count_allocations(false, plain_count, plain_bytes);
    count_allocations(true, encrypted_count, encrypted_bytes);

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Turns time per run into time per block. A benchmark that was filtered out gives 0, which the
    // ratios below test for before dividing.
    const auto per_block = [&](const char* name) {
        auto found = reporter.cpu_ns.find(name);
        return found == reporter.cpu_ns.end() ? 0.0 : found->second / BLOCKS_PER_RUN;
    };
    const double copy = per_block("BM_BaselineCopy");
    const double plain = per_block("BM_EnginePlain");
    const double decrypt = per_block("BM_BaselineDecrypt");
    const double encrypted = per_block("BM_EngineEncrypted");

    std::printf("\nper 1488-byte block (CPU, %u blocks a run, instant device, pauses skipped):\n", BLOCKS_PER_RUN);
    std::printf("  baseline copy        %9.1f ns\n", copy);
    std::printf("  engine, plain        %9.1f ns   %.2fx the copy\n", plain, copy > 0 ? plain / copy : 0.0);
    std::printf("  baseline decrypt     %9.1f ns\n", decrypt);
    std::printf("  engine, encrypted    %9.1f ns   %.2fx the bare decryption\n", encrypted,
                decrypt > 0 ? encrypted / decrypt : 0.0);
    std::printf("heap allocations per run:\n");
    std::printf("  plain      %zu (%zu bytes)\n", plain_count, plain_bytes);
    std::printf("  encrypted  %zu (%zu bytes)\n", encrypted_count, encrypted_bytes);
    benchmark::Shutdown();
    return 0;
}
