// The request log's lines, written through nlohmann JSON with the keys in
// the order a reader of the file expects them.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "device_frame.h"
#include "request_record.h"

namespace comflash::emulator {

std::string to_json(const RequestRecord& r) {
    nlohmann::ordered_json json = {{"index", r.index},
                                   {"frame_type", r.frame_type},
                                   {"command", r.command},
                                   {"sequence", r.sequence},
                                   {"payload_length", r.payload_length}};
    if (r.command == CMD_DATA_BLOCK) {
        json["segment_length"] = r.segment_length;
        json["block_length"] = r.block_length;
        json["staging_address"] = r.staging_address;
    } else if ((r.command & ~FLAG_MORE_SEGMENTS) == CMD_PROGRAM) {
        json["flags"] = r.command & FLAG_MORE_SEGMENTS;
        json["target_address"] = r.target_address;
        json["length"] = r.length;
        json["staging_address"] = r.staging_address;
        json["checksum"] = r.checksum;
        json["trailing_address"] = r.trailing_address;
    }
    json["verdict"] = r.verdict;
    json["replied"] = r.replied;
    json["reply_code"] = r.reply_code;
    json["reply_sequence"] = r.reply_sequence;
    json["faults"] = r.faults;
    json["first_byte_us"] = r.first_byte_us;
    json["received_us"] = r.received_us;
    json["reply_start_us"] = r.reply_start_us;
    json["reply_us"] = r.reply_us;
    return json.dump();
}

bool write_request_log(const std::string& path, const std::vector<RequestRecord>& records, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "we");  // "e": close-on-exec (glibc)
    bool ok = file != nullptr;
    for (const RequestRecord& record : records) {
        if (!ok) break;
        const std::string line = to_json(record) + "\n";
        ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    }
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok && error != nullptr) *error = path + ": " + std::strerror(errno);
    return ok;
}

}  // namespace comflash::emulator
