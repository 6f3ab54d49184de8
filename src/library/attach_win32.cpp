// Process attach and detach on Windows.
#include <windows.h>

#include "library/library_state.h"
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // Without an engine no download could run: fail the load instead.
            if (!comflash::create_module_engine()) return FALSE;
            DisableThreadLibraryCalls(module);
            comflash::busy_lock_create();
            // Without it a cancel is noticed only once the pause has run out.
            comflash::cancel_signal_create();
            break;
        case DLL_PROCESS_DETACH:
            // At process exit (reserved not null) the other threads are gone,
            // perhaps in the middle of a download, and the heap may be
            // inconsistent: the OS takes everything back, nothing is freed here.
            if (reserved != nullptr) break;
            comflash::destroy_module_engine();
            comflash::busy_lock_destroy();
            comflash::cancel_signal_destroy();
            break;
        default: break;
    }
    return TRUE;
}
