// usb-chip-model FAMILY TTYLINK [--serial TEXT]
//
// Presents a model of a USB serial adapter chip (ch341, cp210x or pl2303) to
// this machine's own driver for it, through FunctionFS on the first free USB
// device controller (dummy_hcd's), and joins the chip's UART to a new
// pseudo-terminal whose slave TTYLINK links to. Prints "ready TTYLINK" once
// the driver has made its tty, then serves until SIGTERM, SIGINT or SIGHUP,
// when it unbinds the gadget (the host sees the adapter pulled) and removes
// what it made. Loads no modules: see README.md for those it needs.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "chip.h"
#include "function_fs.h"
#include "line.h"

namespace {

const int kReadyTimeoutSeconds = 20;

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s ch341|cp210x|pl2303 TTYLINK [--serial TEXT]\n"
                 "Presents the chip to its Linux driver on dummy_hcd; the device side is the pseudo-terminal "
                 "at TTYLINK.\n",
                 program);
    return 2;
}

std::unique_ptr<chip_model::Chip> make_chip(const std::string& family) {
    if (family == "ch341") return chip_model::make_ch341();
    if (family == "cp210x") return chip_model::make_cp210x();
    if (family == "pl2303") return chip_model::make_pl2303();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--serial") == 0)) return usage(argv[0]);
    std::unique_ptr<chip_model::Chip> chip = make_chip(argv[1]);
    if (!chip) return usage(argv[0]);
    if (argc == 5) chip->set_serial(argv[4]);
    const std::string link = argv[2];

    // Only this thread takes the stop signals; the endpoint threads inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, number);
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    sigdelset(&stop_signals, SIGUSR1);

    chip_model::Line line(chip->family());
    std::string error;
    if (!line.open(link, &error)) {
        std::fprintf(stderr, "%s: %s\n", chip->family(), error.c_str());
        return 1;
    }
    chip_model::FunctionFsGadget gadget(*chip, line);
    if (!gadget.start(&error)) {
        std::fprintf(stderr, "%s: %s\n", chip->family(), error.c_str());
        return 1;
    }

    const timespec poll{0, 50 * 1000 * 1000};
    std::string tty, speed;
    for (int waited = 0; tty.empty(); ++waited) {
        if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) return 0;  // the gadget's destructor cleans up
        tty = gadget.host_tty(&speed);
        if (tty.empty() && waited * 50 > kReadyTimeoutSeconds * 1000) {
            std::fprintf(stderr,
                         "%s: the host's driver made no tty within %d s: is the %s module loaded? (see dmesg)\n",
                         chip->family(), kReadyTimeoutSeconds, chip->family());
            return 1;
        }
    }
    line.say("the host's driver made /dev/" + tty + " (" + speed + " Mbit/s)");
    std::printf("ready %s\n", link.c_str());
    std::fflush(stdout);

    int number = 0;
    sigwait(&stop_signals, &number);
    line.say(std::string("stopping on ") + strsignal(number) + ": unbinding the gadget");
    gadget.stop();
    return 0;
}
