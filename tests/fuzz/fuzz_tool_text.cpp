// The short texts the tool and the emulator take from their user: the first
// input byte picks the parser, the rest is its text.
//
//   0  --key text (parse_key_hex)         4  --fault-on N:RULE (parse_device_fault_rule;
//   1  a key file (parse_key_file)           the byte after the selector is the cycle's length)
//   2  --info hex (parse_hex_u64)         5  --waiting-input (parse_waiting_input)
//   3  a fault rule (parse_fault_rule)    6  a Windows device instance ID (parse_usb_instance_id)
//                                         7  arguments, split at NUL bytes, made into a Windows
//                                            command line (windows_command_line)
//                                         8  outside text made safe to print (printable)
//                                         9  --port (parse_port); paths are allowed when the
//                                            selector's tens digit is odd (19, 39, ...)
//
// Each parser's verdict is compared with a reference of its own here, and
// where the tool also writes the form (hex, fault rules, the command line)
// what it writes must read back as the same value.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "device_emulator.h"
#include "hex.h"
#include "image/aes_key.h"
#include "image_model.h"
#include "os/windows_command_line.h"
#include "port_argument.h"
#include "printable_text.h"
#include "ports/windows_device_id.h"

using namespace comflash;
using comflash::fuzz::check;

namespace {

// Plain range comparisons keep the answer independent of the locale, and bytes from 0x80 up,
// negative where char is signed, simply fail them.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Changes ASCII letters only and leaves other bytes as they are. The text is taken by value, so
// the caller's copy keeps its case.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

// True for an empty text, so callers that need digits must test the length themselves.
bool all_hex(std::string_view text) {
    for (char c : text) {
        if (!is_hex(c)) return false;
    }
    return true;
}

// What a key text must be: 32 hex digits between ASCII white space.
bool reference_key(std::string_view text, uint8_t key[16]) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // White space was trimmed at the ends only, so a space between digits still fails here. The
    // key array is not written until this test has passed.
    if (text.size() != 32 || !all_hex(text)) return false;
    // Two digits make a byte, the first being the high half: "1f" gives 0x1F. std::stoul cannot
    // throw here because all_hex has already passed.
    for (size_t i = 0; i < 16; ++i) key[i] = uint8_t(std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16));
    return true;
}

void key_text(std::string_view text) {
    tool::AesKey key;
    uint8_t expected[16] = {};
    const bool ok = tool::parse_key_hex(text, key);
    // This call also fills expected, which the comparison further down relies on, so it must come
    // first.
    check(ok == reference_key(text, expected), "a key text is accepted exactly when it is 32 hex digits");
    if (!ok) return;
    check(std::memcmp(key.data(), expected, 16) == 0, "the key holds the digits' bytes");
    tool::AesKey again;
    check(tool::parse_key_hex(tool::hex_bytes(key.data(), 16, ""), again) &&
              std::memcmp(again.data(), key.data(), 16) == 0,
          "a key written as hex reads back as itself");
}

void key_file(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> content(data, data + size);
    tool::AesKey key;
    const bool ok = tool::parse_key_file(content, key);
    // The raw form is settled first. It cannot be confused with a key text, which needs at least
    // 32 characters.
    if (size == 16) {
        check(ok && std::memcmp(key.data(), data, 16) == 0, "a 16-byte key file is the key itself");
        return;
    }
    uint8_t expected[16] = {};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(ok == reference_key(text, expected), "any other key file is a key text");
    check(!ok || std::memcmp(key.data(), expected, 16) == 0, "the key file's digits make the key");
}

void info_hex(std::string_view text) {
    // A recognisable starting value, so that a parser which writes to its output before refusing
    // the text is caught below.
    uint64_t value = 0x5A5A5A5A5A5A5A5Au;
    const uint64_t before = value;
    const bool ok = tool::parse_hex_u64(text, value);
    std::string_view digits = text;
    // One prefix at most is removed and it does not count towards the 16 digits. "0x" alone leaves
    // nothing and is refused, "0x0x1" fails on its second x, and 17 digits are too many even when
    // the first is a zero.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    const bool expected = !digits.empty() && digits.size() <= 16 && all_hex(digits);
    check(ok == expected, "hex is 1 to 16 digits after an optional 0x");
    if (!ok) {
        check(value == before, "a refused hex text leaves the value alone");
        return;
    }
    // Sixteen hex digits fill 64 bits exactly, so std::stoull cannot overflow.
    check(value == std::stoull(std::string(digits), nullptr, 16), "the value is the digits'");
    uint64_t again = 0;
    check(tool::parse_hex_u64(tool::hex64(value), again) && again == value, "hex64 reads back as the same value");
    // The other two characters are the 0x prefix: the parser has just accepted this text, and it
    // takes no more than 16 digits after one.
    check(tool::hex64(value).size() == 18, "hex64 has 16 digits");
}

// Equality for the refusal and read-back checks. A field added to FaultRule goes unchecked until
// it is compared here and given a value in sentinel_rule.
bool same_rule(const emulator::FaultRule& a, const emulator::FaultRule& b) {
    return a.kind == b.kind && a.value == b.value && a.request == b.request && a.command == b.command &&
           a.sequence == b.sequence && a.times == b.times;
}

// The rule that outputs hold before a parse. Each call builds the same values, so a refused parse
// can be checked by comparing its output with a fresh sentinel.
emulator::FaultRule sentinel_rule() {
    emulator::FaultRule rule;
    rule.kind = emulator::FaultKind::Trickle;
    rule.value = 77;
    rule.request = 12345;
    rule.command = 7;
    rule.sequence = 99;
    rule.times = 3;
    return rule;
}

// A rule that parsed: its fields in range, and its written form reads back as itself.
void check_rule(const emulator::FaultRule& rule) {
    check(rule.sequence >= -1 && rule.sequence <= 255, "a rule's sequence number is a byte or any");
    check(rule.command == -1 || rule.command == emulator::CMD_DATA_BLOCK || rule.command == emulator::CMD_PROGRAM,
          "a rule's command is data, program or any");
    check(rule.request >= -1, "a rule's request index is a number or none");
    // The written text is not compared with the text first parsed, since only the rule's value has
    // to survive the round trip.
    const std::string text = emulator::format_fault_rule(rule);
    emulator::FaultRule again = sentinel_rule();
    std::string error;
    check(emulator::parse_fault_rule(text, &again, &error), "a written rule parses");
    check(same_rule(again, rule), "a written rule reads back as itself");
    // The compared fields are equal by now, so a different text would mean that the writer depends
    // on something same_rule does not look at.
    check(emulator::format_fault_rule(again) == text, "a rule is written the same way twice");
}

void fault_rule(const std::string& text) {
    emulator::FaultRule rule = sentinel_rule();
    std::string error;
    if (!emulator::parse_fault_rule(text, &rule, &error)) {
        check(!error.empty(), "a refused rule has a reason");
        check(same_rule(rule, sentinel_rule()), "a refused rule leaves *rule alone");
        return;
    }
    check(text.find('@') != std::string::npos, "every rule says which requests it is for");
    check_rule(rule);
}

void device_fault_rule(uint32_t devices, const std::string& text) {
    // Above 256, the largest cycle the entry point asks for, so it cannot pass for a device number
    // that was really parsed.
    uint32_t number = 424242;
    emulator::FaultRule rule = sentinel_rule();
    std::string error;
    // The first colon ends N, and whatever follows it, further colons included, belongs to the
    // rule.
    const size_t colon = text.find(':');
    if (!emulator::parse_device_fault_rule(text, devices, &number, &rule, &error)) {
        check(!error.empty(), "a refused --fault-on has a reason");
        check(number == 424242 && same_rule(rule, sentinel_rule()), "a refused --fault-on leaves its outputs alone");
        return;
    }
    check(number >= 1 && number <= devices, "the device is one of the cycle");
    // Has to come before the loop and the substr calls below, which use colon as a valid position.
    // check aborts when it fails, so they are not reached with npos.
    check(colon != std::string::npos && colon > 0, "N comes before the colon");
    for (size_t i = 0; i < colon; ++i) check(text[i] >= '0' && text[i] <= '9', "N is decimal digits");
    // Compares values, not spelling: a text starting "03:" would match device 3.
    check(std::stoull(text.substr(0, colon)) == number, "N is the device's number");
    // This rule starts from its defaults while the other one started from the sentinel, so a field
    // the parser forgot to set can show up as a difference.
    emulator::FaultRule plain;
    check(emulator::parse_fault_rule(text.substr(colon + 1), &plain) && same_rule(plain, rule),
          "the rule after N is a rule of its own");
    check_rule(rule);
    uint32_t again_number = 0;
    emulator::FaultRule again;
    check(emulator::parse_device_fault_rule(std::to_string(number) + ":" + emulator::format_fault_rule(rule), devices,
                                            &again_number, &again) &&
              again_number == number && same_rule(again, rule),
          "N:RULE written again reads back as itself");
}

void waiting_input(const std::string& text) {
    // One marker byte. It must survive a refusal and must be replaced, not appended to, on
    // success: "AB" has to give one byte, not two.
    std::vector<uint8_t> bytes = {0xEE};
    const bool ok = emulator::parse_waiting_input(text, &bytes);
    check(ok == (!text.empty() && text.size() % 2 == 0 && all_hex(text)), "waiting input is pairs of hex digits");
    if (!ok) {
        check(bytes.size() == 1 && bytes[0] == 0xEE, "refused waiting input leaves the bytes alone");
        return;
    }
    check(bytes.size() == text.size() / 2, "two digits a byte");
    // Input digits may be of either case but hex_bytes writes lower case, so "aB" is compared as
    // "ab".
    check(tool::hex_bytes(bytes.data(), bytes.size(), "") == lower(text), "the bytes written as hex are the text");
}

void instance_id(const std::string& text) {
    const std::optional<tool::UsbInstanceId> id = tool::parse_usb_instance_id(text);
    // There is no reference verdict for this parser: a refusal is accepted as it is, and only the
    // fields of an accepted ID are checked.
    if (!id) return;
    // Stricter than is_hex, because the parser must have turned upper-case digits into lower case.
    auto lower_hex = [](const std::string& value, size_t digits) {
        if (value.size() != digits) return false;
        for (char c : value) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    check(lower_hex(id->vid, 4) && lower_hex(id->pid, 4), "VID and PID are four lower-case hex digits");
    check(!id->interface_number || lower_hex(*id->interface_number, 2), "MI is two lower-case hex digits");
    check(!id->is_device || !id->interface_number, "an interface is not the device");
    check(text.find('\\') != std::string::npos, "an ID has parts");
    if (id->serial) {
        check(id->is_device, "only the device itself has a serial number");
        check(!id->serial->empty() && id->serial->find('&') == std::string::npos &&
                  id->serial->find('\\') == std::string::npos,
              "a serial number is one part with no '&'");
        // The serial number keeps the case it has in the text, unlike the VID and PID. The size
        // test comes first so that the subtraction cannot wrap.
        check(text.size() >= id->serial->size() &&
                  text.compare(text.size() - id->serial->size(), std::string::npos, *id->serial) == 0,
              "the serial number is the ID's last part");
    }
    // What was read, written as Windows writes a device's ID, reads back the same.
    std::string rebuilt = "USB\\VID_" + id->vid + "&PID_" + id->pid;
    // At most one of these two parts is added: a serial number requires is_device, and is_device
    // excludes an interface number.
    if (id->interface_number) rebuilt += "&MI_" + *id->interface_number;
    if (id->serial) rebuilt += "\\" + *id->serial;
    const std::optional<tool::UsbInstanceId> again = tool::parse_usb_instance_id(rebuilt);
    check(again && again->vid == id->vid && again->pid == id->pid && again->interface_number == id->interface_number &&
              again->serial == id->serial,
          "the ID's fields written again read back as themselves");
}

// How the C runtime splits a command line into arguments (the arguments
// after the program's name).
std::vector<std::string> split_windows_command_line(const std::string& line) {
    // Arguments are collected one per round of the outer loop. Blanks at the end of the line add
    // nothing, while a bare pair of quotes still yields an empty argument.
    std::vector<std::string> arguments;
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == n) return arguments;
        std::string argument;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                size_t backslashes = 0;
                while (i < n && line[i] == '\\') ++backslashes, ++i;
                // Backslashes are special only in front of a quote, where each pair stands for
                // one. Three and a quote give one backslash and a literal quote; four give two,
                // and the quote is left for the next round to open or close quoting. Elsewhere, as
                // in C:\dir, they are kept as they are.
                if (i < n && line[i] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) argument += line[i++];  // an escaped quote
                } else {
                    argument.append(backslashes, '\\');
                }
            } else if (line[i] == '"') {
                // Inside quotes a doubled quote is one literal quote and quoting goes on: "a""b"
                // reads as a"b.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                } else {
                    // Quoting may start or stop in the middle of an argument, so a"b c"d is the
                    // single argument ab cd. An unclosed quote runs to the end of the line.
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += line[i++];
            }
        }
        arguments.push_back(argument);
    }
}

void command_line(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments;
    // Without this test an empty input would become one empty argument instead of an empty list.
    if (size > 0) {
        size_t start = 0;
        for (;;) {
            // NUL separates arguments and does not end them: a, NUL, NUL, b gives "a", "" and "b",
            // and a NUL at the very end adds a last empty argument, found by a search over zero
            // bytes.
            const void* nul = std::memchr(data + start, 0, size - start);
            const size_t end = nul == nullptr ? size : size_t(static_cast<const uint8_t*>(nul) - data);
            arguments.emplace_back(reinterpret_cast<const char*>(data + start), end - start);
            if (nul == nullptr) break;
            start = end + 1;
        }
    }
    const std::string line = tool::windows_command_line(arguments);
    check(line.find('\0') == std::string::npos, "a command line holds no NUL");
    check(split_windows_command_line(line) == arguments, "the command line splits back into its arguments");
    // Each argument is also quoted alone, so that its quoting is shown to hold without the
    // neighbours in the full line.
    for (const std::string& argument : arguments) {
        const std::string quoted = tool::quote_windows_argument(argument);
        check(split_windows_command_line(quoted) == std::vector<std::string>{argument},
              "a quoted argument is one argument");
    }
}

// The code points of `text` when it is well-formed UTF-8 (no overlong form,
// no surrogate, nothing past U+10FFFF); false when it is not.
bool decode_utf8(const std::string& text, std::vector<uint32_t>& codes) {
    // On failure the list keeps the code points decoded before the bad byte, so it is complete
    // only when the result is true.
    codes.clear();
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = uint8_t(text[i]);
        // The lead byte's top bits give the length. A continuation byte (0x80 to 0xBF) or anything
        // from 0xF8 up gets 0 and is refused.
        const size_t length = lead < 0x80         ? 1
                              : (lead >> 5) == 6  ? 2
                              : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4
                                                  : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The mask drops the length bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For C3
        // A9 the lead leaves 3, and the next byte makes it 3 << 6 | 0x29 = 0xE9.
        uint32_t code = length == 1 ? lead : uint32_t(lead) & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k) {
            const uint8_t next = uint8_t(text[i + k]);
            if ((next >> 6) != 2) return false;
            code = code << 6 | (next & 0x3Fu);
        }
        // Indexed by length, the smallest code point that needs that many bytes. C0 AF decodes to
        // 0x2F, below 0x80, and is refused as overlong.
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        codes.push_back(code);
        i += length;
    }
    return true;
}

// Covers the control characters, newline and tab among them, DEL, and the Unicode embedding,
// override and isolate controls that reorder text on screen.
bool unsafe_code(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

void printable_text(const std::string& text) {
    const std::string shown = tool::printable(text);
    std::vector<uint32_t> codes;
    check(decode_utf8(shown, codes), "printable text is UTF-8");
    for (uint32_t code : codes) check(!unsafe_code(code), "printable text holds no control or reordering character");
    // Whatever stands in for a refused byte must therefore be printable itself and not be replaced
    // a second time.
    check(tool::printable(shown) == shown, "printable text is printed as it is");
    check(shown.size() >= text.size(), "nothing is dropped");
    // codes is reused from here for the original text, so the loop over the shown text has to be
    // finished. If decoding fails, safe is already false and the partial list cannot change that.
    bool safe = decode_utf8(text, codes);
    for (uint32_t code : codes) safe = safe && !unsafe_code(code);
    check(safe == (shown == text), "text is kept exactly when it is safe UTF-8");
}

void port_argument(const std::string& text, bool paths_allowed) {
    tool::PortArgument port;
    std::string error;
    if (!tool::parse_port(text, paths_allowed, port, error)) {
        check(!error.empty(), "a refused port has a reason");
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        // With paths allowed, "0", "256" or "COM0" may be refused, but "com" on its own may not:
        // it has no number part and counts as a path.
        check(!paths_allowed || text.empty() || digits || (text.size() > 3 && lower(text.substr(0, 3)) == "com"),
              "with paths allowed only a bad number is refused");
        return;
    }
    check(port.text == text, "the port keeps its text");
    if (port.is_path()) {
        check(paths_allowed && port.path == text && port.number == 0, "a path is the text itself");
        // An empty text counts as digits here, so accepting one as a path would fail the next
        // check.
        const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
        check(!digits && !(text.size() > 3 && lower(text.substr(0, 3)) == "com"), "a path is no port number");
        return;
    }
    check(port.number >= 1 && port.number <= 255, "a port number is 1 to 255");
    const std::string number = std::to_string(port.number);
    // Comparing with the number written out rules out forms such as "07" and "COM07", while the
    // prefix may be in either case.
    check(text == number || lower(text) == "com" + number, "a port number is N or COMN, without leading zeros");
    tool::PortArgument again;
    check(tool::parse_port("COM" + number, false, again, error) && again.number == port.number, "COMN reads back as N");
}

}  // namespace

// Runs one parser per input. A broken rule ends the process through check's abort, not through the
// return value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data, --size;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Bytes 0, 10, 20 and so on reach the same parser. Changing the modulus would send stored
    // inputs to other parsers.
    switch (selector % 10) {
        case 0: key_text(text); break;
        case 1: key_file(data, size); break;
        case 2: info_hex(text); break;
        case 3: fault_rule(text); break;
        case 4:
            // Adding 1 gives a cycle of 1 to 256 devices, never zero. The length byte is then cut
            // from the text, and an input without one is skipped.
            if (size > 0) device_fault_rule(uint32_t(data[0]) + 1, text.substr(1));
            break;
        case 5: waiting_input(text); break;
        case 6: instance_id(text); break;
        case 7: command_line(data, size); break;
        case 8: printable_text(text); break;
        // Selector 9 gives 0 and refuses paths, 19 gives 1 and allows them, and 119 gives 11,
        // which is odd and allows them too.
        case 9: port_argument(text, (selector / 10) % 2 == 1); break;
    }
    return 0;
}
