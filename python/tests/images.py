"""Images for the tests, built as the device's format lays them out."""
import struct

TARGETS = {0: 0x03000000, 1: 0x06000000, 2: 0x08000000}


def make_image(segments, info=(0x11223344, 0x55667788)):
    """A valid plain image: the 56-byte header (info is (lo, hi)), then the three segments."""
    table = []
    offset = 56
    for data in segments:
        table += [offset, len(data)]
        offset += len(data)
    header = struct.pack("<7I6IHH", 0, offset, 0, 0, 0, info[1], info[0], *table, 0, 0)
    image = bytearray(header + b"".join(segments))
    words = struct.unpack("<%dI" % (len(image) // 4), image[:len(image) // 4 * 4])
    struct.pack_into("<I", image, 8, (sum(words) - words[2]) & 0xFFFFFFFF)
    return bytes(image)

