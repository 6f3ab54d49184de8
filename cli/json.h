// Just enough JSON for the tool's machine-readable output: objects written
// field by field, and flat objects (strings, numbers, booleans, null) read
// back from child processes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace comflash::tool {

// `text` as a JSON string literal, quotes included. Bytes that are not valid
// UTF-8 become U+FFFD, so file names of any encoding give valid JSON.
std::string json_string(std::string_view text);

class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view value);
    JsonObject& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    JsonObject& add(std::string_view key, const std::string& value) { return add(key, std::string_view(value)); }
    JsonObject& add(std::string_view key, uint64_t value);
    JsonObject& add(std::string_view key, uint32_t value) { return add(key, uint64_t(value)); }
    JsonObject& add(std::string_view key, int value);
    JsonObject& add(std::string_view key, bool value);
    // `json` must already be a JSON value (an object or an array).
    JsonObject& add_raw(std::string_view key, std::string_view json);

    std::string str() const { return "{" + body_ + "}"; }

private:
    void key(std::string_view name);
    std::string body_;
};

// One scalar of a flat object: `text` is the decoded string, or the literal
// text of a number, true, false or null.
struct JsonScalar {
    enum class Kind { string, number, boolean, null } kind = Kind::null;
    std::string text;
};

// Parses one object whose values are all scalars. False for anything else.
bool parse_flat_json(std::string_view text, std::map<std::string, JsonScalar>& fields);

}  // namespace comflash::tool
