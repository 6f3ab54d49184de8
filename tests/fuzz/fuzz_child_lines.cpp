// The lines a child process writes to the parent of a several-port run or a
// station: each input line (split at '\n') is read as the parent reads it,
// parse_flat_object and then flash_event_from_json.
//
// An object that is read must write back (to_json_line) as a line that reads
// as the same object; an event that is read must write back as a line that
// reads as the same event, so that a child's event passes the parent on
// unchanged after one round.
#include <cstdint>
#include <string>
#include <string_view>

#include "flash/flash_event.h"
#include "image_model.h"
#include "json_line.h"

using namespace comflash::tool;
using comflash::fuzz::check;

namespace {

void child_line(std::string_view text) {
    const std::optional<Json> object = parse_flat_object(text);
    if (!object) return;
    check(object->is_object(), "a child's line is an object");
    for (const auto& item : object->items()) check(!item.value().is_structured(), "a child's object is flat");
    const std::string line = to_json_line(*object);
    check(line.find('\n') == std::string::npos, "an object is written on one line");
    const std::optional<Json> again = parse_flat_object(line);
    check(again && *again == *object, "an object written as a line reads back as itself");

    const std::optional<FlashEvent> event = flash_event_from_json(*object);
    if (!event) return;
    const Json written = to_json(*event);
    check(written.is_object() && written.contains("event") && written["event"] == object->at("event"),
          "an event is written as the kind it was read as");
    const std::string first = to_json_line(written);
    const std::optional<Json> reread = parse_flat_object(first);
    check(reread.has_value(), "an event's line is a flat object");
    const std::optional<FlashEvent> second = flash_event_from_json(*reread);
    check(second && second->index() == event->index(), "an event's line reads back as the same kind of event");
    check(to_json_line(to_json(*second)) == first, "an event's line reads back as the same event");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        child_line(input.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
