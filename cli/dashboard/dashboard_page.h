// The dashboard's page, built into the program (generated from page/ at build
// time): nothing is fetched from elsewhere, so it works on a line without
// internet.
#pragma once

#include <string_view>
#include <vector>

namespace comflash::tool {

struct PageFile {
    std::string_view path;  // "/", "/page.css", "/page.js"
    std::string_view content_type;
    std::string_view body;
};

const std::vector<PageFile>& dashboard_page_files();

}  // namespace comflash::tool
