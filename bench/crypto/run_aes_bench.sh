#!/usr/bin/env bash
# Runs the AES benchmark twice, with OpenSSL free to use AES-NI and with
# AES-NI (and PCLMULQDQ) masked out through OPENSSL_ia32cap, and prints our
# throughput beside OpenSSL's with the ratios of ours to OpenSSL's.
# Usage: bench/crypto/run_aes_bench.sh [path/to/comflash_aes_bench] [benchmark options...]
# Build it with -DCOMFLASH_BUILD_BENCH=ON (Release for meaningful figures).
set -euo pipefail

bench=${1:-build/bench/crypto/comflash_aes_bench}
[ $# -gt 0 ] && shift
if [ ! -x "$bench" ]; then
    echo "run_aes_bench: no benchmark binary at $bench" >&2
    exit 2
fi

no_aesni='~0x200000200000000'
with_log=$(mktemp)
without_log=$(mktemp)
trap 'rm -f "$with_log" "$without_log"' EXIT

echo "== OpenSSL with AES-NI (if the CPU has it)"
env -u OPENSSL_ia32cap "$bench" --benchmark_color=false "$@" | tee "$with_log"
echo "== OpenSSL without AES-NI (OPENSSL_ia32cap=$no_aesni)"
OPENSSL_ia32cap=$no_aesni "$bench" --benchmark_color=false "$@" | tee "$without_log"

# figure LOG KEY: the value of one summary line.
figure() { awk -v key="$2" '$1 == "summary" && $2 == key { print $3 }' "$1"; }

echo
if grep -qw aes /proc/cpuinfo 2>/dev/null; then
    echo "CPU reports AES-NI: yes"
else
    echo "CPU reports AES-NI: no (both columns measure OpenSSL without it)"
fi
printf '%-36s %14s %14s\n' "" "AES-NI on" "AES-NI off"
row() { printf '%-36s %14s %14s\n' "$1" "$(figure "$with_log" "$2")$3" "$(figure "$without_log" "$2")$3"; }
row "comflash aes_decrypt_block" BM_aes_decrypt_block " MB/s"
row "comflash decrypt_payload" BM_decrypt_payload " MB/s"
row "OpenSSL EVP AES-128-ECB decrypt" BM_openssl_ecb_decrypt " MB/s"
row "ratio aes_decrypt_block / OpenSSL" ratio_block_to_openssl ""
row "ratio decrypt_payload / OpenSSL" ratio_payload_to_openssl ""
