// JSON written on one line (invalid UTF-8 replaced), and a line read back
// as a flat object, the form the child processes' lines take.
#include "json_line.h"

namespace comflash::tool {

std::string to_json_line(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

std::optional<Json> parse_flat_object(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    for (const auto& item : value.items()) {
        if (item.value().is_structured()) return std::nullopt;
    }
    return value;
}

}  // namespace comflash::tool
