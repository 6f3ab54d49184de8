// Windows interrupts: Ctrl-C, Ctrl-Break and the console closing through a
// console control handler, and a child's end of standard input.
#include "os/interrupts.h"

#include <windows.h>

#include <thread>

namespace comflash::tool::os {

namespace {

// Ctrl-C, Ctrl-Break, console close, or the end of stdin for a child.
std::function<void()>* interrupt_callback = nullptr;

void report_interrupt() {
    if (interrupt_callback != nullptr) (*interrupt_callback)();
}

BOOL WINAPI console_handler(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: report_interrupt(); return TRUE;
        case CTRL_CLOSE_EVENT:
            report_interrupt();
            // The process ends as soon as this returns: give the stop under
            // way its time (the system allows about 5 s); the main thread
            // ends the process first.
            Sleep(4000);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void watch_interrupts(std::function<void()> on_interrupt, bool stdin_closes, std::function<void()> on_input_line) {
    interrupt_callback = new std::function<void()>(std::move(on_interrupt));  // lives as long as the process
    SetConsoleCtrlHandler(console_handler, TRUE);
    if (stdin_closes) {
        std::thread([on_input_line] {
            const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
            char chunk[64];
            DWORD n = 0;
            while (ReadFile(input, chunk, sizeof chunk, &n, nullptr) && n > 0) {
                for (DWORD i = 0; i < n; ++i) {
                    if (chunk[i] == '\n' && on_input_line) on_input_line();
                }
            }
            report_interrupt();
        }).detach();
    }
}

}  // namespace comflash::tool::os
