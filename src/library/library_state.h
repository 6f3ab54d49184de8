// Module-wide state: the one engine, created at attach, destroyed at detach.
#pragma once

namespace comflash {

class DownloadEngine;

extern DownloadEngine* module_engine;

// Allocates the engine; false when there is no memory for it.
bool create_module_engine();
void destroy_module_engine();

}  // namespace comflash
