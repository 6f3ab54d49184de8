// Throughput of our AES-128 decryption over one full data block (1488 bytes),
// beside OpenSSL's EVP AES-128-ECB decryption of the same bytes in the same
// run. After the benchmarks it prints one "summary" line per figure (median
// MB/s, 10^6 bytes per second) and the ratios of ours to OpenSSL, which
// run_aes_bench.sh collects. Set OPENSSL_ia32cap to take AES-NI from OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes128_decrypt.h"
#include "engine/download_engine.h"
#include "engine/image_format.h"

namespace {

using comflash::MAX_BLOCK_LENGTH;

// Shared input of same_output() and the benchmarks. The fixed seed yields the same key and
// ciphertext on each run, so figures from different runs describe the same work. `plain` is
// scratch space that the benchmarks overwrite.
struct Data {
    uint8_t key[16];
    std::vector<uint8_t> cipher;
    std::vector<uint8_t> plain;

    Data() : cipher(MAX_BLOCK_LENGTH), plain(MAX_BLOCK_LENGTH) {
        std::mt19937 rng(1488);
        for (uint8_t& b : key) b = uint8_t(rng());
        for (uint8_t& b : cipher) b = uint8_t(rng());
    }
};

Data& data() {
    static Data d;
    return d;
}

// The reporter takes its rate from the bytes_per_second counter that this produces; a benchmark
// that skipped the call would get no summary line.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MAX_BLOCK_LENGTH));
}

void BM_aes_decrypt_block(benchmark::State& state) {
    Data& d = data();
    // Made before the timed loop, so expanding the key stays out of the figure.
    comflash::AesDecryptSchedule* schedule = comflash::aes_new_decrypt_schedule(d.key, 16);
    for (auto _ : state) {
        // 1488 / 16 = 93 calls per iteration, with `i` running from 0 to 1472.
        for (uint32_t i = 0; i < MAX_BLOCK_LENGTH; i += 16) {
            comflash::aes_decrypt_block(schedule, d.cipher.data() + i, d.plain.data() + i);
        }
        // Nothing reads the plaintext, so without these two calls the compiler could treat the
        // writes as dead and drop work that should be timed.
        benchmark::DoNotOptimize(d.plain.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
    comflash::aes_free_schedule(schedule);
}

void BM_decrypt_payload(benchmark::State& state) {
    Data& d = data();
    comflash::DownloadEngine engine;
    // decrypt_payload is called directly, without run(), so the benchmark sets the mode and the
    // schedule itself.
    engine.cipher_mode = comflash::CIPHER_AES128;
    engine.schedule = comflash::aes_new_decrypt_schedule(d.key, 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.decrypt_payload(d.cipher.data(), d.plain.data(), 0, int32_t(MAX_BLOCK_LENGTH)));
        benchmark::ClobberMemory();
    }
    set_bytes(state);
    comflash::aes_free_schedule(engine.schedule);
}

void BM_openssl_ecb_decrypt(benchmark::State& state) {
    Data& d = data();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding has to be off: with it on, EVP_DecryptUpdate holds back the last 16 bytes for a
    // final call and delivers 1472 of the 1488.
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, d.key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        state.SkipWithError("OpenSSL context");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    for (auto _ : state) {
        int written = 0;
        // ECB carries nothing from block to block and 93 whole blocks leave no partial one behind,
        // so the context serves each iteration without a new init.
        EVP_DecryptUpdate(ctx, d.plain.data(), &written, d.cipher.data(), int(MAX_BLOCK_LENGTH));
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    set_bytes(state);
    EVP_CIPHER_CTX_free(ctx);
}

// Both sides must produce the same plaintext, or the figures compare nothing.
bool same_output() {
    Data& d = data();
    std::vector<uint8_t> ours(MAX_BLOCK_LENGTH), theirs(MAX_BLOCK_LENGTH);
    comflash::AesDecryptSchedule* schedule = comflash::aes_new_decrypt_schedule(d.key, 16);
    for (uint32_t i = 0; i < MAX_BLOCK_LENGTH; i += 16) {
        comflash::aes_decrypt_block(schedule, d.cipher.data() + i, ours.data() + i);
    }
    comflash::aes_free_schedule(schedule);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    // Each step runs only if the one before succeeded. The length check rejects an output that
    // stops short of the full 1488 bytes.
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, d.key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, theirs.data(), &written, d.cipher.data(), int(MAX_BLOCK_LENGTH)) == 1 &&
              written == int(MAX_BLOCK_LENGTH);
    EVP_CIPHER_CTX_free(ctx);
    return ok && ours == theirs;
}

// The console output as usual, and the median bytes per second of each
// benchmark kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.aggregate_name != "median") continue;
            auto rate = run.counters.find("bytes_per_second");
            // function_name lacks the "/repeats:5" suffix that Repetitions(5) adds to the full
            // name, so main can look rates up by plain function name.
            if (rate != run.counters.end()) mb_per_s[run.run_name.function_name] = rate->second.value / 1e6;
        }
    }

    std::map<std::string, double> mb_per_s;
};

}  // namespace

BENCHMARK(BM_aes_decrypt_block)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_decrypt_payload)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_openssl_ecb_decrypt)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    if (!same_output()) {
        std::fprintf(stderr, "our decryption and OpenSSL's disagree; no figures\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const char* cap = std::getenv("OPENSSL_ia32cap");
    std::printf("summary openssl_ia32cap %s\n", cap != nullptr ? cap : "(unset)");
    for (const auto& entry : reporter.mb_per_s) std::printf("summary %s %.1f\n", entry.first.c_str(), entry.second);
    // A benchmark left out by --benchmark_filter has no entry and reads as 0. Without an OpenSSL
    // figure no ratio is printed, which also avoids a division by zero. Ours at 300 MB/s against
    // 600 gives 0.500.
    auto find = [&](const char* name) {
        auto it = reporter.mb_per_s.find(name);
        return it == reporter.mb_per_s.end() ? 0.0 : it->second;
    };
    const double openssl = find("BM_openssl_ecb_decrypt");
    if (openssl > 0) {
        std::printf("summary ratio_block_to_openssl %.3f\n", find("BM_aes_decrypt_block") / openssl);
        std::printf("summary ratio_payload_to_openssl %.3f\n", find("BM_decrypt_payload") / openssl);
    }
    return 0;
}
