// flash --watch: a station. Each port on its own flashes device after device:
// it waits for a device to appear and open, flashes it in a child process
// (which writes the device's record), then waits for it to be pulled out, or
// with --watch=enter for Enter, and starts again. Every device gets the image
// as the station loaded it. Ctrl-C ends it with the totals per port.
#pragma once

#include <string>
#include <vector>

#include "exit_codes.h"
#include "flash/flash_options.h"
#include "image/loaded_image.h"
#include "port_argument.h"

namespace comflash::tool {

class DashboardBoard;
class DeviceReport;

// `devices` are what the ports open (port_device or the path). With
// `report`, a download whose process ended without a result still gets a
// record. With `dashboard`, everything shown goes onto it too. Exit code 0
// when no device failed, 20 otherwise, 3 when a record could not be written.
ExitCode run_station(const std::vector<PortArgument>& ports, const std::vector<std::string>& devices,
                     const FlashOptions& options, const LoadedImage& image, DeviceReport* report,
                     DashboardBoard* dashboard = nullptr);

}  // namespace comflash::tool
