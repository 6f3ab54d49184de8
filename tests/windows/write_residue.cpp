// write_residue PORT: writes one block of firmware-like bytes to COM<PORT>
// through the library's own SerialPort, then reads the stack below the
// caller's frame, where the write's copy buffer lay, for those bytes. A
// decrypted block must not outlive the write there. A control first leaves
// the same bytes in a stack buffer of its own, so a scan that cannot see
// the stack fails instead of passing.
//
// Reading below the current frame is outside what C++ defines; it is what
// a core dump or a later bug would see, and both calls below are kept out of
// line so that their frames lie where the scan looks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "protocol/line_speed.h"
#include "serial/serial_port.h"

namespace {

constexpr uint32_t BLOCK_LENGTH = 1488;
constexpr size_t MARKER_LENGTH = 32;
constexpr size_t SCAN_BYTES = 32 * 1024;

uint8_t block[BLOCK_LENGTH];

void fill_block() {
    for (uint32_t i = 0; i < BLOCK_LENGTH; ++i) block[i] = uint8_t(i * 37 + 11);
}

// Copies of the block's first bytes in the stack below the caller's locals.
__attribute__((noinline)) size_t copies_below() {
    volatile uint8_t here = 0;
    const uintptr_t top = reinterpret_cast<uintptr_t>(&here);
    size_t copies = 0;
    for (size_t back = MARKER_LENGTH + 64; back < SCAN_BYTES; ++back) {
        const volatile uint8_t* at = reinterpret_cast<const volatile uint8_t*>(top - back);
        size_t same = 0;
        while (same < MARKER_LENGTH && at[same] == block[same]) ++same;
        if (same == MARKER_LENGTH) ++copies;
    }
    return copies;
}

__attribute__((noinline)) uint8_t leave_block_on_stack() {
    volatile uint8_t buffer[2048];
    for (uint32_t i = 0; i < BLOCK_LENGTH; ++i) buffer[i] = block[i];
    return buffer[0];
}

__attribute__((noinline)) bool write_block(comflash::SerialPort& port) { return port.write(block, BLOCK_LENGTH); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_residue PORT\n");
        return 2;
    }
    fill_block();
    (void)leave_block_on_stack();
    const size_t control = copies_below();
    if (control == 0) {
        std::printf("the scan does not see a block left on the stack: it cannot tell\n");
        return 3;
    }

    wchar_t name[16];
    std::swprintf(name, sizeof name / sizeof name[0], L"COM%d", std::atoi(argv[1]));
    comflash::SerialPort port;
    if (!port.open(name, comflash::LINE_BAUD_RATE)) {
        std::printf("cannot open COM%s\n", argv[1]);
        return 4;
    }
    // The control's copy must not be taken for the write's: wipe it first.
    for (uint32_t i = 0; i < BLOCK_LENGTH; ++i) block[i] = uint8_t(i * 53 + 7);
    const bool written = write_block(port);
    const size_t left = copies_below();
    port.close();
    std::printf("control: %zu copies seen; after the write: %s, %zu copies left on the stack\n", control,
                written ? "written" : "NOT written", left);
    return written && left == 0 ? 0 : 1;
}
