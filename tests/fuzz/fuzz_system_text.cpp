// The text the tool reads in /sys and /proc: the first input byte picks the
// file, the rest is its contents.
//
//   0  a tty's uevent (uevent_device_name)
//   1  a descriptor's fdinfo, for its flock (fdinfo_holds_flock)
//   2  a /dev/ptmx descriptor's fdinfo, for its tty-index (fdinfo_tty_index)
//
// Each answer is checked against the lines of the text, and the same text
// with lines of no interest added before and after must give the same answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_model.h"
#include "os/system_text.h"

using namespace comflash::tool::os;
using comflash::fuzz::check;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void uevent(const std::string& text) {
    const std::optional<std::string> name = uevent_device_name(text);
    std::optional<std::string> expected;
    for (const std::string& line : lines_of(text)) {
        if (starts_with(line, "DEVNAME=") && line.size() > 8) {
            expected = line.substr(8);
            break;
        }
    }
    check(name == expected, "the name is the first DEVNAME= line's value");
    check(!name || (!name->empty() && name->find('\n') == std::string::npos), "a name is one non-empty line");
    check(uevent_device_name("MAJOR=188\nMINOR=0\n" + text + "\nDEVNAME=other\n") ==
              (name ? name : std::optional<std::string>("other")),
          "lines before and after do not change the first DEVNAME");
}

void fdinfo_lock(const std::string& text) {
    bool expected = false;
    for (const std::string& line : lines_of(text)) {
        expected = expected || (starts_with(line, "lock:") && line.find("FLOCK") != std::string::npos);
    }
    check(fdinfo_holds_flock(text) == expected, "a flock is a lock: line naming FLOCK");
    check(fdinfo_holds_flock("pos:\t0\nflags:\t0100002\n" + text + "\nmnt_id:\t25\n") == expected,
          "other lines do not make or hide a flock");
    check(fdinfo_holds_flock(text + "\nlock:\t1: FLOCK  ADVISORY  WRITE 1 00:05:7 0 EOF\n"),
          "a flock line added is found");
}

void fdinfo_tty(const std::string& text) {
    const std::optional<long> index = fdinfo_tty_index(text);
    std::optional<long> expected;
    for (const std::string& line : lines_of(text)) {
        if (starts_with(line, "tty-index:")) {
            expected = std::strtol(line.c_str() + 10, nullptr, 10);
            break;
        }
    }
    check(index == expected, "the index is the first tty-index: line's number");
    check(fdinfo_tty_index("pos:\t0\nflags:\t02\n" + text + "\ntty-index:\t-7\n") == (index ? index : -7L),
          "lines before and after do not change the first tty-index");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: uevent(text); break;
        case 1: fdinfo_lock(text); break;
        case 2: fdinfo_tty(text); break;
    }
    return 0;
}
