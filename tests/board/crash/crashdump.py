#!/usr/bin/python3
"""Reads the crash dump at the start of the "crashflash" region of a chip image.

Layout (little-endian): state u16, sequence u16, text length u32 (0xFFFFFFFF while being written),
flags u8 (bit 1 cleared when complete, bit 0 set until read), then the text.
Prints one JSON object; with --mark-read clears bit 0 of the flags, as a reader does.
"""
import json
import struct
import sys

REGION = 0x220000
REGION_SIZE = 0x40000


def main():
    image = sys.argv[1]
    with open(image, "r+b") as f:
        f.seek(REGION)
        region = f.read(REGION_SIZE)
        state, sequence, length, flags = struct.unpack_from("<HHIB", region, 0)
        out = {"empty": region[:4] == b"\xff" * 4, "state": state, "sequence": sequence,
               "length": length, "flags": flags}
        if length != 0xFFFFFFFF and 9 + length <= REGION_SIZE:
            out["text_hex"] = region[9:9 + length].hex()
            out["rest_erased"] = all(b == 0xFF for b in region[9 + length:])
        if "--mark-read" in sys.argv[2:]:
            f.seek(REGION + 8)
            f.write(bytes([flags & 0xFE]))
    print(json.dumps(out))


if __name__ == "__main__":
    main()
