#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into corpus/<target>/.

    python3 tests/fuzz/make_corpus.py

The output is deterministic and kept in the repository; run this again after
changing it. Segment data of encrypted images is arbitrary bytes: any 16-byte
block is a ciphertext, and the targets look at structure, not content.
"""
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

CIPHER_NONE = 0
CIPHER_AES128 = 4


def pattern(n, seed):
    """n bytes of a simple deterministic pattern."""
    x = (seed * 2654435761 + 0x9E3779B9) & 0xFFFFFFFF or 1
    out = bytearray()
    for _ in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out.append(x >> 24)
    return bytes(out)


def checksum(image):
    words = len(image) // 4
    return sum(struct.unpack_from("<I", image, 4 * w)[0] for w in range(words) if w != 2) & 0xFFFFFFFF


def seal(image):
    """image_length = the size, image_checksum recomputed."""
    struct.pack_into("<I", image, 4, len(image))
    struct.pack_into("<I", image, 8, checksum(image))
    return bytes(image)


def image(segments, cipher=CIPHER_NONE, key_length=16, info=(0x01020304, 0x05060708)):
    """A valid image: header, key field for AES-128, segments in entry order."""
    encrypted = cipher == CIPHER_AES128
    header = bytearray(72 if encrypted else 56)
    struct.pack_into("<I", header, 0, 0x434D4631)
    struct.pack_into("<II", header, 20, info[0], info[1])
    struct.pack_into("<HH", header, 52, cipher, key_length if encrypted else 0)
    if encrypted:
        header[56:72] = pattern(16, 99)
    body = bytearray(header)
    for entry, length in enumerate(segments):
        stored = (length + 15) // 16 * 16 if encrypted else length
        struct.pack_into("<II", body, 28 + 8 * entry, len(body), length)
        body += pattern(stored, entry + 1)
    return seal(body)


def with_fields(img, fields):
    """`img` with (offset, format, value) fields replaced, then sealed again."""
    out = bytearray(img)
    for offset, fmt, value in fields:
        struct.pack_into(fmt, out, offset, value)
    return seal(out)


def entry_field(entry, length=False):
    return 28 + 8 * entry + (4 if length else 0)


def images():
    plain = image([5, 6, 7])
    aes = image([1, 16, 17], CIPHER_AES128)
    yield "plain_small", plain
    yield "plain_blocks", image([100, 1489, 0])
    yield "aes_small", aes
    yield "aes_blocks", image([1473, 0, 32], CIPHER_AES128)
    yield "shortest_56", seal(bytearray(56))
    yield "unaligned_61", image([0, 0, 5])
    yield "too_short_55", bytes(55)
    yield "empty", b""
    yield "bad_checksum", plain[:8] + bytes([plain[8] ^ 1]) + plain[9:]
    yield "length_mismatch", plain + b"\x00"
    yield "cipher_1", with_fields(plain, [(52, "<H", 1)])
    yield "aes_key_past_end_60", with_fields(bytearray(60), [(52, "<H", CIPHER_AES128), (54, "<H", 16)])
    yield "aes_key_length_15", with_fields(aes, [(54, "<H", 15)])
    yield "plain_past_end_by_one", with_fields(plain, [(entry_field(2, True), "<I", 8)])
    yield "aes_last_block_past_end", with_fields(aes, [(entry_field(2), "<I", len(aes) - 16), (entry_field(2, True), "<I", 17)])
    yield "offset_ffffffff", with_fields(plain, [(entry_field(0), "<I", 0xFFFFFFFF), (entry_field(0, True), "<I", 1)])
    yield "offset_plus_length_wraps", with_fields(plain, [(entry_field(1), "<I", 0x10), (entry_field(1, True), "<I", 0xFFFFFFF8)])


def reply(payload, frame_type=2):
    header = bytearray([0xA5, frame_type, 0, 0, 0, len(payload) & 0xFF, len(payload) >> 8])
    header.append(~sum(header[1:7]) & 0xFF)
    return bytes(header) + bytes(payload)


def reply_input(capacity, stream, clock=0, reads=b""):
    """fuzz_read_reply: capacity, tick count at the start, the read plans, bytes on the line."""
    return bytes([capacity]) + struct.pack("<I", clock) + bytes([len(reads)]) + reads + stream


def read_plan(most, took_ms=0):
    """A read that brings at most `most` bytes (None: all it asks for) and takes took_ms (0, 50, 400, 3000)."""
    return bytes([(0x3F if most is None else most) | [0, 50, 400, 3000].index(took_ms) << 6])


def replies():
    ack = reply([5, 3])
    yield "ack", reply_input(2, ack)
    yield "ack_frame_type_0", reply_input(2, reply([5, 3], frame_type=0))
    yield "noise_then_ack", reply_input(2, b"\x00\x5a\xff\x13" + ack)
    yield "empty_payload", reply_input(2, reply([]))
    yield "payload_128", reply_input(200, reply(pattern(128, 7)))
    yield "payload_over_capacity", reply_input(2, reply(pattern(200, 8)) + ack)
    yield "bad_check", reply_input(2, ack[:7] + bytes([ack[7] ^ 1]) + ack[8:] + ack)
    yield "short_payload", reply_input(4, reply([5, 3, 1, 2])[:-1])
    yield "silence", reply_input(2, b"")
    yield "junk_across_wrap", reply_input(2, bytes(range(0x20, 0x20 + 150)) * 2 + ack, clock=0xFFFFFF00)
    # The target's clock moves 1 ms per look, and it is looked at after each
    # byte that is not a sync byte: 500 such bytes are within the deadline, 501 are not.
    yield "junk_500_then_ack", reply_input(2, bytes(500) + ack)
    yield "junk_501_then_ack", reply_input(2, bytes(501) + ack)
    # Reads that bring less than asked, and reads that take long, inside a frame.
    yield "header_in_two_reads", reply_input(2, ack, reads=read_plan(None) + read_plan(3))
    yield "payload_read_short", reply_input(40, reply(pattern(40, 9)), reads=read_plan(None) * 2 + read_plan(20))
    yield "empty_reads_then_ack", reply_input(2, ack, reads=read_plan(0, 50) * 9)
    yield "deadline_passes_in_the_hunt", reply_input(2, b"\x00" + ack, reads=read_plan(None, 3000))
    yield "deadline_passes_after_sync", reply_input(2, ack, reads=read_plan(None) + read_plan(None, 3000))
    yield "oversized_drop_with_slow_reads", reply_input(2, reply(pattern(200, 8)) + ack,
                                                        reads=read_plan(None) * 2 + read_plan(None, 400) * 4)


def engine_input(segments, cipher=0, faults=b"", default=0, noise=b"", raw_entries=None):
    """fuzz_engine_run input for a valid image with these segment lengths
    (layout in fuzz_engine_run.cpp); the target writes the table again from
    the selectors, so they are made to give the same offsets and lengths."""
    img = image(segments, cipher)
    size = len(img)
    out = bytearray()
    out.append({CIPHER_NONE: 0x00, CIPHER_AES128: 0x80}.get(cipher, 0xF0))
    if cipher not in (CIPHER_NONE, CIPHER_AES128):
        out += struct.pack("<H", cipher)
    out.append(0x00)  # key_length 16
    out += struct.pack("<H", size)
    out.append((default % 11) << 4)
    for entry in range(3):
        if raw_entries and entry in raw_entries:
            out.append(0x80)
            out += struct.pack("<II", *raw_entries[entry])
            continue
        offset, length = struct.unpack_from("<II", img, 28 + 8 * entry)
        out.append(0x00)
        out += struct.pack("<HH", offset, length)
    out.append(len(noise))
    out += noise
    out.append(len(faults))
    out += faults
    return bytes(out + img)


# Reply selectors of fuzz_engine_run: below 0x80 an acknowledgement, else
# 0x80 + n picks kind n: 1 wrong code ... 10 block write failure; 5 is silence.
ACK, WRONG_CODE, WRONG_SEQUENCE, EXTRA_BYTE, BAD_CHECK, SILENCE = 0x00, 0x81, 0x82, 0x83, 0x84, 0x85
NOISE, SHORT, OVERSIZED, WRITE_FAILURE, BLOCK_WRITE_FAILURE = 0x86, 0x87, 0x88, 0x89, 0x8A


def engine_runs():
    yield "plain_all_ack", engine_input([5, 6, 7])
    yield "plain_blocks", engine_input([100, 1489, 0])
    yield "aes_all_ack", engine_input([1, 16, 17], CIPHER_AES128)
    yield "aes_blocks", engine_input([1473, 0, 32], CIPHER_AES128)
    yield "faults_then_ack", engine_input(
        [1489, 3, 0],
        faults=bytes([SILENCE, WRONG_SEQUENCE, ACK, BAD_CHECK, EXTRA_BYTE, NOISE, SHORT, OVERSIZED,
                      WRITE_FAILURE, BLOCK_WRITE_FAILURE, WRONG_CODE]))
    yield "segment_fails_ten_times", engine_input([20, 20, 20], default=5)
    yield "noise_on_line", engine_input([8, 8, 8], noise=b"\x13\x11\xa5\x02\x00")
    yield "offset_ffffffff", engine_input([4, 4, 4], raw_entries={0: (0xFFFFFFFF, 1)})
    yield "length_ffffffff", engine_input([4, 4, 4], CIPHER_AES128, raw_entries={1: (0, 0xFFFFFFFF)})
    yield "cipher_1", engine_input([4, 4, 4], cipher=1)


def tool_texts():
    """The selector byte, then the text (fuzz_tool_text.cpp)."""
    key = "000102030405060708090a0b0c0d0e0f"
    yield "key_text", b"\x00" + key.encode()
    yield "key_text_spaces", b"\x00 \t" + key.upper().encode() + b"\r\n"
    yield "key_file_raw", b"\x01" + bytes(range(16))
    yield "key_file_hex", b"\x01" + key.encode() + b"\n"
    yield "info_hex", b"\x020x0102030405060708"
    yield "info_hex_short", b"\x02aB"
    for i, rule in enumerate([b"no-reply@request=5", b"wrong-code=0x21@program,seq=3,times=10",
                              b"delay=600@request=0", b"noise=3@data,always", b"endless-reply@any"]):
        yield f"fault_rule_{i}", b"\x03" + rule
    yield "fault_on", b"\x04\x03" + b"2:close@program"
    yield "fault_on_bad", b"\x04\x00" + b"9:no-reply@any"
    yield "waiting_input", b"\x05a5020000000200fb"
    for i, device_id in enumerate([b"USB\\VID_0403&PID_6001\\A10K1234",
                                   b"USB\\VID_2E8A&PID_000A&MI_00\\6&2b1c3d4&0&0000",
                                   b"FTDIBUS\\VID_0403+PID_6001+A10K1234A\\0000"]):
        yield f"instance_id_{i}", b"\x06" + device_id
    yield "printable", b"\x08caf\xc3\xa9 \x1b[31m \xe2\x80\xae \xc2\x9b \xff"
    yield "port_number", b"\x09com255"
    yield "port_path", bytes([19]) + b"/dev/serial/by-id/usb-A"
    yield "command_line", b"\x07C:\\Program Files\\comflash.exe\x00flash\x00--port\x00a \"b\"\\\x00\x00"


def request(payload, frame_type=2):
    header = bytearray([0xA5, frame_type, 0, 0, 0, len(payload) & 0xFF, len(payload) >> 8, 0])
    header[7] = ~sum(header[1:7]) & 0xFF
    return bytes(header) + payload


def download(segment, target, sequence=0, more=False, block=1488):
    """Data blocks and the program request that write `segment` to `target`."""
    out = b""
    for offset in range(0, len(segment), block):
        part = segment[offset:offset + block]
        out += request(struct.pack("<BBIHI", 1, sequence & 0xFF, len(segment), len(part), 0x04000000 + offset) + part)
        sequence += 1
    check = ~sum(segment) & 0xFFFFFFFF
    command = 2 | (0x80 if more else 0)
    out += request(struct.pack("<BBIIIII", command, sequence & 0xFF, target, len(segment), 0x04000000, check,
                               0x08000000))
    return out, sequence + 1


def emulator_streams():
    """Fault selector, piece size, then the line (fuzz_emulator_requests.cpp)."""
    first, seq = download(pattern(40, 1), 0x08000000, more=True)
    second, seq = download(pattern(1500, 2), 0x08010000, seq, more=True)
    third, _ = download(pattern(8, 3), 0x08020000, seq)
    whole = first + second + third
    yield "download", b"\x00\xff" + whole
    yield "download_bytewise", b"\x00\x00" + whole
    yield "download_noise", b"\x00\x07" + b"\x13\x11\xa5\x00" + first + b"\xa5\x02\x00\x00\x00\xff\xff\x00" + third
    yield "wrong_code", b"\x02\x10" + whole
    yield "close_at_2", b"\x57\x20" + whole
    yield "bad_requests", b"\x00\x03" + request(b"\x03\x00") + request(b"\x01\x05\x00") + request(b"", 1)


def system_texts():
    """The selector byte, then the file (fuzz_system_text.cpp)."""
    yield "uevent", b"\x00MAJOR=188\nMINOR=0\nDEVNAME=ttyUSB0\n"
    yield "fdinfo_lock", b"\x01pos:\t0\nflags:\t0100002\nmnt_id:\t25\nlock:\t1: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF\n"
    yield "fdinfo_pty", b"\x02pos:\t0\nflags:\t0104002\nmnt_id:\t27\nino:\t2\ntty-index:\t3\n"


def child_lines():
    """Lines as a child process writes them (fuzz_child_lines.cpp)."""
    yield "start", (b'{"event":"start","port":"/dev/ttyUSB0","device":"/dev/ttyUSB0","image":"a.img",'
                    b'"image_length":4096,"library_estimate_s":3,"model_ms":2500,"expected_ms":2600,"warning":null}')
    yield "progress", (b'{"event":"progress","port":"7","elapsed_ms":120,"percent":12,"segment":2,'
                       b'"segments_programmed":1,"bytes_done":100,"bytes_total":800,"attempt":1,'
                       b'"failed_attempts":0,"last_failure":null,"eta_ms":900}\n'
                       b'{"event":"retry","port":"7","segment":2,"attempt":1,"failed_attempts":1,"reason":"no-reply"}')
    yield "result", (b'{"event":"result","port":"7","result":"download failed","code":4,"accepted":true,'
                     b'"exit_code":13,"elapsed_ms":9000,"failure":"stale-reply","segments_programmed":1,'
                     b'"failed_attempts":10,"message":"the device answered late"}')
    yield "error", b'{"event":"error","port":"x","exit_code":-3,"message":"caf\xc3\xa9 \\u00e9"}\nnot json at all'
    # Lines that once stopped the station or misled it: a string where a number
    # belongs, a number that fits no int, counts whose percent overflowed, a
    # failed result that names no result.
    yield "exit_code_string", (b'{"event":"result","port":"7","res":true,"exit_code":"stale-replt",'
                               b'"segments_Proged_attempts":10,"message":"the device answered late"}')
    yield "failed_attempts_string", b'{"event":"progress","failed_attempts":"x","last_failure":"no-reply"}'
    yield "bytes_done_string", b'{"event":"progress","bytes_total":10,"bytes_done":"x"}'
    yield "exit_code_float", b'{"event":"error","exit_code":1e300}'
    yield "bytes_overflow", (b'{"event":"progress","bytes_total":18446744073709551615,'
                             b'"bytes_done":18446744073709551615}')
    yield "result_without_name", (b'{"event":"result","popsed_ms":9000,"failere":"stale-reply",'
                                  b'"segments_programmed":1,"failed_attempts":10,"message":"ailed_vice answered late"}')


def report_files():
    """Report files as stations write them (fuzz_report_lines.cpp)."""
    ok = (b'{"time":"2026-12-25T10:00:00.123Z","station":"line-3","tool_version":"1.0.0","port":"/dev/ttyUSB0",'
          b'"device":"/dev/ttyUSB0","image":"fw.img","image_bytes":4096,"image_sha256":"' + b"ab" * 32 +
          b'","info":"0102030405060708","cipher":"none","result":"RESULT_OK","exit_code":0,"failure":null,'
          b'"segments_programmed":3,"failed_attempts":0,"seconds":2.345}')
    started = (b'{"time":"2026-12-25T10:00:05.000Z","station":"line-3","port":"/dev/ttyUSB0","device_number":2,'
               b'"result":"started","exit_code":null}')
    failed = ok.replace(b'"RESULT_OK","exit_code":0,"failure":null',
                        b'"RESULT_DOWNLOAD_FAILED","exit_code":13,"failure":"no-reply"')
    yield "jsonl", ok + b"\n" + started + b"\n" + failed + b"\n"
    yield "jsonl_cut", ok + b"\n" + failed[:60]
    header = (b"time,station,tool_version,port,device,usb_serial,image,image_bytes,image_sha256,info,cipher,"
              b"result,exit_code,failure,segments_programmed,failed_attempts,seconds")
    row = (b'2026-12-25T10:00:00.123Z,line-3,1.0.0,"/dev/serial/by-id/usb-A,1",/dev/ttyUSB0,A10K,"a ""b""\nc",'
           b"4096," + b"cd" * 32 + b",0102030405060708,AES-128 ECB,RESULT_DOWNLOAD_FAILED,13,no-reply,1,10,9.500")
    # "inf" once passed for a number of seconds.
    yield "seconds_inf", b'{"time":"t","station":"s","port":"p","exit_code":0,"seconds":"inf"}\n'
    yield "csv", header + b"\r\n" + row + b"\r\n" + b",,,,\n" + b"'=1+1,s,v,p,,,,,,,,RESULT_OK,0,,3,0,1.000\n"


def report_summaries():
    """Report files whose texts would drive a terminal, and two stations of one name (fuzz_report_summary.cpp)."""
    yield from report_files()
    record = (b'{"time":"2026-12-25T10:00:00.123Z","station":"line-3\\u001b]0;t\\u0007","port":"p\\u202e1",'
              b'"image":"fw\\u009b.img","image_sha256":"ab","result":"RESULT_DOWNLOAD_FAILED","exit_code":13,'
              b'"failure":"no-reply\\u001b[8m","seconds":1e308,"download_id":"%s"}\n')
    started = (b'{"time":"2026-12-25T10:00:00.000Z","station":"line-3\\u001b]0;t\\u0007","port":"p\\u202e1",'
               b'"result":"started","download_id":"%s"}\n')
    ids = (b"0b5e7a1c-3f2d-4e8a-9c61-5d2f8e7b4a90", b"1c6f8b2d-4a3e-4f9b-8d72-6e3a9f8c5b01")
    yield "hostile_text_two_ids", started % ids[0] + started % ids[1] + record % ids[0] + record % ids[1]
    yield "csv_cut_quote", (b"time,station,tool_version,port,device,usb_serial,image,image_bytes,image_sha256,info,"
                            b"cipher,result,exit_code,failure,segments_programmed,failed_attempts,seconds,"
                            b"device_number,download_id\n"
                            b'2026-12-25T10:00:00.000Z,s\xc3\xa9,1.0.0,"p1\n'
                            b"2026-12-25T10:01:00.000Z,s,1.0.0,p1,d,'0001,fw.img,1,ab,0x01,none,RESULT_OK,0,,3,0,"
                            b"2.000,,\n")
def dashboard_texts():
    """The selector byte, then the text (fuzz_dashboard_text.cpp)."""
    for name, selector, text in [
            ("listen_port", 0, b"8080"), ("listen_ipv4", 0, b"0.0.0.0:8080"), ("listen_ipv6", 0, b"[::1]:8080"),
            ("listen_unbracketed", 0, b"::1:8080"), ("listen_zone", 0, b"[fe80::1%eth0]:80"),
            ("host_loopback", 1, b"127.0.0.1:8080"), ("host_localhost", 1, b"LocalHost:8080"),
            ("host_other_loopback", 1, b"127.0.0.2:8080"), ("host_after_bracket", 1, b"[::1]se:8080"),
            ("host_name_bracketed", 1, b"[line3-station]:8080"), ("host_machine", 1, b"line-3"),
            ("event_number", 2, b"1234"), ("event_negative", 2, b"-1"), ("event_wide", 2, b"18446744073709551615"),
            ("ip_mapped", 3, b"::ffff:192.168.1.20"), ("ip_full", 3, b"1:2:3:4:5:6:7:8"),
            ("ip_leading_zero", 3, b"010.1.2.3")]:
        yield name, bytes([selector]) + text


def dashboard_requests():
    """The piece size byte, then what a client sends (fuzz_dashboard_http.cpp)."""
    host = b"Host: 127.0.0.1:$PORT\r\n"
    yield "status", b"\x3f" + b"GET /status HTTP/1.1\r\n" + host + b"\r\n"
    yield "pipelined", (b"\x10" + b"GET / HTTP/1.1\r\n" + host + b"\r\n" + b"GET /page.js HTTP/1.1\r\n" + host +
                        b"Connection: close\r\n\r\n")
    yield "events", b"\x3f" + b"GET /events?from=0 HTTP/1.1\r\nHost: localhost:$PORT\r\nLast-Event-ID: 1\r\n\r\n"
    yield "events_wrap", b"\x3f" + b"GET /events HTTP/1.1\r\n" + host + b"Last-Event-ID: -1\r\n\r\n"
    # A chunked body's last chunk in pieces once aborted a build with assertions.
    yield "chunked_bytewise", b"\x00" + b"E \xfe HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n0\r\ne"
    yield "sized_body", b"\x05" + b"GET /status HTTP/1.1\r\n" + host + b"Content-Length: 4\r\n\r\nbody"
    yield "long_header", b"\x3f" + b"GET / HTTP/1.1\r\n" + host + b"Cookie: " + b"c" * 8200 + b"\r\n\r\n"
    yield "foreign_host", b"\x3f" + b"GET /status HTTP/1.1\r\nHost: [::1]:$PORT\r\n\r\n"


def main():
    targets = {
        "fuzz_dashboard_text": dashboard_texts(),
        "fuzz_dashboard_http": dashboard_requests(),
        "fuzz_report_lines": report_files(),
        "fuzz_report_summary": report_summaries(),
        "fuzz_tool_text": tool_texts(),
        "fuzz_emulator_requests": emulator_streams(),
        "fuzz_system_text": system_texts(),
        "fuzz_child_lines": child_lines(),
        "fuzz_get_fwinfo": images(),
        "fuzz_image_file": images(),
        "fuzz_read_reply": replies(),
        "fuzz_engine_run": engine_runs(),
    }
    total = 0
    for target, files in targets.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, content in files:
            (folder / name).write_bytes(content)
            total += len(content)
    print(f"wrote {total} bytes into {CORPUS}")


if __name__ == "__main__":
    main()
