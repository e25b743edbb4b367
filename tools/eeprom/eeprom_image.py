#!/usr/bin/python3
"""Writes control-EEPROM images from a JSON description.

The description (a file, or "-" for standard input) is an object:
  capacity     device size in bytes (default 16384); unused bytes are 0xFF
  locator      optional list of raw start addresses, written instead of the computed ones
  partitions   list, in order, of objects with
    size       bytes (the last partition may leave it out and takes the rest)
    blocks     forward blocks, laid from the partition start
    reverse    reverse blocks, laid down from the partition end, top-most first
    journal    journal records (index 2 only): {"seq", "offset", "data" | "hex", "crc"?}
    raw        list of {"offset", "hex"} patches applied last (damage on purpose)
  patches      list of {"address", "hex"} patches of the whole image, applied last

A block is {"tag": 4 characters, then one of "values", "json", "text", "hex"; optional "crc"}.
"crc" is a number, or "unset" for 0xFFFFFFFF; otherwise zlib.crc32 of the data.
"length" overrides the stored length field.
A value is {"id", "type", and "u" (number), "text", or "hex"}; "length" overrides the length
field, which is otherwise the value's size for type 21 and 0 for the rest.
"""
import json
import os
import struct
import sys
import zlib

FIXED = {1: 1, 2: 1, 6: 1, 17: 1, 3: 2, 7: 2, 18: 2,
         4: 4, 8: 4, 10: 4, 12: 4, 13: 4, 14: 4, 15: 4, 19: 4,
         5: 8, 9: 8, 11: 8, 20: 8}


def value_record(v):
    vid, vtype = v["id"], v["type"]
    if "text" in v:
        body = v["text"].encode() + b"\0"
    elif "hex" in v:
        body = bytes.fromhex(v["hex"])
    else:
        body = int(v["u"]).to_bytes(FIXED[vtype], "little")
    length = v.get("length", len(body) if vtype == 21 else 0)
    rec = struct.pack("<IBBH", vid, vtype, 0, length) + body
    if len(rec) % 2:
        rec += b"\0"
    return rec


def block_data(b):
    if "values" in b:
        return b"".join(value_record(v) for v in b["values"])
    if "json" in b:
        return json.dumps(b["json"], separators=(",", ":")).encode() + b"\0" * b.get("pad", 0)
    if "text" in b:
        return b["text"].encode()
    return bytes.fromhex(b.get("hex", ""))


def header(tag, data, b):
    crc = b.get("crc")
    if crc == "unset":
        crc = 0xFFFFFFFF
    elif crc is None:
        crc = zlib.crc32(data)
    t = tag.encode() if isinstance(tag, str) else struct.pack("<I", tag)
    return t + struct.pack("<II", crc, b.get("length", len(data)))


def lay_partition(p, size):
    area = bytearray(b"\xff" * size)
    off = 0
    for b in p.get("blocks", []):
        data = block_data(b)
        rec = header(b["tag"], data, b) + data
        area[off:off + len(rec)] = rec
        off += len(rec)
    top = size
    for b in p.get("reverse", []):
        data = block_data(b)
        h = header(b["tag"], data, b)
        area[top - 12:top] = h
        area[top - 12 - len(data):top - 12] = data
        top -= 12 + len(data)
    if p.get("reverse"):
        area[top - 12:top] = b"\xff" * 12
    for r in p.get("journal", []):
        data = bytes.fromhex(r["hex"]) if "hex" in r else r.get("data", "").encode()
        crc = r.get("crc", zlib.crc32(data))
        rec = b"j%03d" % r["seq"] + struct.pack("<II", crc, len(data)) + data
        for i, byte in enumerate(rec):
            area[(r["offset"] + i) % size] = byte
    for patch in p.get("raw", []):
        raw = bytes.fromhex(patch["hex"])
        area[patch["offset"]:patch["offset"] + len(raw)] = raw
    return area


def build(desc):
    cap = desc.get("capacity", 16384)
    image = bytearray(b"\xff" * cap)
    parts = desc.get("partitions", [])
    if parts:
        n = len(parts)
        starts, pos = [], 4 + 4 * n
        for i, p in enumerate(parts):
            starts.append(pos)
            pos += p["size"] if "size" in p else cap - pos
        locator = desc.get("locator", starts)
        image[0:4] = b"PL" + bytes([len(locator), 0])
        for i, s in enumerate(locator):
            image[4 + 4 * i:8 + 4 * i] = struct.pack("<I", s)
        for i, p in enumerate(parts):
            end = starts[i + 1] if i + 1 < n else cap
            image[starts[i]:end] = lay_partition(p, end - starts[i])
    for patch in desc.get("patches", []):
        raw = bytes.fromhex(patch["hex"])
        image[patch["address"]:patch["address"] + len(raw)] = raw
    return bytes(image)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: eeprom_image.py DESCRIPTION.json|- OUT.bin\n")
        return 2
    try:
        desc = json.load(sys.stdin if argv[1] == "-" else open(argv[1]))
        image = build(desc)
    except OSError as e:
        sys.stderr.write(f"eeprom_image.py: {e.filename or argv[1]}: {e.strerror}\n")
        return 1
    except json.JSONDecodeError as e:
        sys.stderr.write(f"eeprom_image.py: {argv[1]}: not JSON: {e}\n")
        return 1
    except (KeyError, TypeError, ValueError, IndexError, AttributeError, struct.error) as e:
        sys.stderr.write(f"eeprom_image.py: {argv[1]}: bad description: {type(e).__name__}: {e}\n")
        return 1
    # The image is written whole or not at all: an existing one stays as it was until then.
    tmp = f"{argv[2]}.tmp-{os.getpid()}"
    try:
        with open(tmp, "wb") as out:
            out.write(image)
        os.replace(tmp, argv[2])
    except OSError as e:
        sys.stderr.write(f"eeprom_image.py: {argv[2]}: {e.strerror}\n")
        try:
            os.unlink(tmp)
        except OSError:
            pass
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
