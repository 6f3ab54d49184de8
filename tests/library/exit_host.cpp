// A host that ends while its download runs: it starts a download towards a
// pseudo-terminal that never answers, then returns from main after a short,
// varying wait. Its exit is slowed on purpose by a large stdout buffer that a
// slow reader drains (exit_mid_download.sh), so that the library's unload
// and the process's end lie far apart while the worker is still sending.
// Under ASan any use of the engine or the port after the unload is reported.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comflash.h"
#include "support/test_image.h"

namespace {

void COMFLASH_CALL completion(uintptr_t, uint32_t) {}

}  // namespace

int main(int argc, char** argv) {
    const unsigned wait_ms = argc > 1 ? unsigned(std::atoi(argv[1])) : 0;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 2;
    setenv("COMFLASH_COM7", ptsname(master), 1);
    // The device side takes every request and never answers, so the worker
    // keeps sending and waiting for replies, never stalled on a full line.
    std::thread([master] {
        char sink[4096];
        while (read(master, sink, sizeof sink) > 0) {
        }
    }).detach();

    comflash::testing::TestImageContents contents;
    contents.segments = {comflash::testing::pattern_bytes(100, 1), comflash::testing::pattern_bytes(3000, 2),
                         comflash::testing::pattern_bytes(1489, 3)};
    // The library reads the image until the completion, which never comes
    // before the exit: it is never freed, as a host must keep it.
    static const std::vector<uint8_t>* const image =
        new std::vector<uint8_t>(comflash::testing::make_test_image(contents));
    if (start_download(7, image->data(), uint32_t(image->size()), completion, 0, nullptr) != RESULT_OK) return 3;

    usleep(useconds_t(wait_ms) * 1000u);
    static char buffer[2 << 20];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i) std::printf("%s\n", line.c_str());
    return 0;  // the buffered megabyte is flushed after the library's unload
}
