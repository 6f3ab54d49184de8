// The tool's JSON: objects that keep their keys in the order they were added
// ("event" first), written one per line.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace comflash::tool {

using Json = nlohmann::ordered_json;

// `value` on one line, without spaces, in ASCII: every other character as
// \uXXXX, so that no string in it (a device's, a file name) can drive a
// terminal the line is shown on, while a parser reads the exact string back.
// Bytes that are not valid UTF-8 (a file name in another encoding) become
// U+FFFD, so the line is always valid JSON.
std::string to_json_line(const Json& value);

// A value, or JSON null where there is none: an empty optional, or an empty
// string for fields that keep "not known" as "".
template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}
inline Json or_null(const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); }

// One object whose values are all strings, numbers, booleans or null, as a
// child process writes its events; nullopt for anything else.
std::optional<Json> parse_flat_object(std::string_view text);

}  // namespace comflash::tool
