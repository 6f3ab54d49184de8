// The station's displays, with the dashboard beside them: every change goes
// to the display the station would show anyway and onto the dashboard's
// board, where the server's thread picks it up.
#pragma once

#include <memory>

#include "dashboard/dashboard_board.h"
#include "station/station_display.h"

namespace comflash::tool {

std::unique_ptr<StationDisplay> show_on_dashboard(std::unique_ptr<StationDisplay> display, DashboardBoard& board,
                                                  const std::string& station, const std::string& image);

}  // namespace comflash::tool
