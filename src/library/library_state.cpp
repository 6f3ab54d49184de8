// The module's one engine: made at attach, deleted at detach.
#include "library/library_state.h"

#include <new>

#include "engine/download_engine.h"

namespace comflash {

DownloadEngine* module_engine = nullptr;

bool create_module_engine() {
    module_engine = new (std::nothrow) DownloadEngine();
    return module_engine != nullptr;
}

void destroy_module_engine() {
    delete module_engine;
    // Null makes start_download refuse and a repeated delete do nothing.
    module_engine = nullptr;
}

}  // namespace comflash
