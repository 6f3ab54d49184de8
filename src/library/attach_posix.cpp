// Process attach and detach for the shared object: its load and unload. The
// object is linked -z nodelete, so unload happens only at process exit.
#include "library/library_state.h"
#include "platform/platform.h"

namespace {

__attribute__((constructor)) void library_load() {
    // An engine that cannot be allocated leaves module_engine null, and
    // start_download then refuses with RESULT_BUSY.
    comflash::create_module_engine();
    comflash::busy_lock_create();
    // Without it a cancel is noticed only once the pause has run out.
    comflash::cancel_signal_create();
}

__attribute__((destructor)) void library_unload() {
    // A host may end its process while a download runs (a return from main).
    // The worker goes on until the process is gone, using the engine and the
    // port, so they are left alone unless the lock shows no download. Taken
    // here, the lock is never given back: no download can start during exit.
    if (!comflash::busy_lock_try_take()) return;
    comflash::destroy_module_engine();
    comflash::busy_lock_destroy();
    comflash::cancel_signal_destroy();
}

}  // namespace
