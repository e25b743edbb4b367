#!/usr/bin/env python3
"""Reads and writes the card's keystore files, written from the container's format description.

    kdb.py read FILE [--master HEX] [--base NAME]
        prints {"key_set": ..., "version": .., "items_in_header": .., "item_bytes": .., "items": [...]}
        as JSON; every item with its type, name and data in hexadecimal
    kdb.py write FILE --keys software|zero|hardware [--master HEX] [--base NAME]
                      [--item TYPE NAME DATAFILE]... [--items-in-header N]

The hardware key set needs the device's 32-byte master key (--master) and the file's base name
(default: the file's own, with ".backup" cut). Item types: 0 certificate, 1 signing request,
2 private key, 3 policy, 4 blob, 5 symmetric key, 7 security module.
"""
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cli  # noqa: E402

# The constants every device and tool shares.
SOFT_MASTER_TEXT = b"quarn kesh keystore master text!"
SOFT_LABEL = b"quarn keystore1"
HARD_ENC_PREFIX = b"kesh hw enc k "
HARD_MAC_PREFIX = b"kesh hw mac k "
HARD_ITERATIONS = 100
TAG = b"KESH:AES_256_CBC:SHA256"
HEADER_AT, ITEMS_AT = 0, 96


def key_set(name, master=None, base=None):
    if name == "software":
        enc = hmac.new(SOFT_MASTER_TEXT, SOFT_LABEL, hashlib.sha256).digest()
        return enc, hmac.new(SOFT_MASTER_TEXT, enc, hashlib.sha256).digest()
    if name == "zero":
        return bytes(32), bytes(32)
    if name == "hardware":
        if base.endswith(".backup"):
            base = base[: -len(".backup")]
        b = base.encode()
        return (hashlib.pbkdf2_hmac("sha256", HARD_ENC_PREFIX + b, master, HARD_ITERATIONS, 32),
                hashlib.pbkdf2_hmac("sha256", HARD_MAC_PREFIX + b, master, HARD_ITERATIONS, 32))
    raise ValueError(name)


def enc(key, plain):
    iv = os.urandom(16)
    p = padding.PKCS7(128).padder()
    padded = p.update(plain) + p.finalize()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + e.update(padded) + e.finalize()


def dec(key, block):
    if len(block) < 32 or len(block) % 16:
        raise ValueError("not an encrypted block")
    d = Cipher(algorithms.AES(key), modes.CBC(block[:16])).decryptor()
    padded = d.update(block[16:]) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(padded) + u.finalize()


def mac(key, data, pos):
    return hmac.new(key, data + struct.pack("<I", pos & 0xFFFFFFFF), hashlib.sha256).digest()


def base_name(path):
    return os.path.basename(path)


def write(path, keys, items, items_in_header=None):
    ek, mk = keys
    body = b""
    for type_, name, data in items:
        r = len(body)
        nd = name + data
        header = struct.pack("<HHIII", type_, len(name), len(data), len(nd), (len(nd) & ~15) + 32)
        hb = enc(ek, header)
        block = enc(ek, nd)
        body += hb + mac(mk, hb, r)[:8] + block + mac(mk, block, r + 56)
    count = len(items) if items_in_header is None else items_in_header
    plain = TAG.ljust(24, b"\0") + struct.pack("<III", 3, count, len(body))
    hb = enc(ek, plain)
    with open(path, "wb") as f:
        f.write(hb + mac(mk, hb, 0) + body)


def read(path, candidates):
    data = open(path, "rb").read()
    if len(data) < 96:
        raise ValueError("no header")
    hb, hm = data[:64], data[64:96]
    for name, (ek, mk) in candidates:
        if hmac.compare_digest(mac(mk, hb, 0), hm):
            break
    else:
        raise ValueError("header MAC matches no key set")
    plain = dec(ek, hb)
    if len(plain) != 36:
        raise ValueError("header is not 36 bytes")
    version, count, item_bytes = struct.unpack("<III", plain[24:36])
    items, r = [], 0
    body = data[96:]
    while r < len(body):
        hblock, hmac8 = body[r:r + 48], body[r + 48:r + 56]
        if len(hblock) != 48 or len(hmac8) != 8 or not hmac.compare_digest(mac(mk, hblock, r)[:8], hmac8):
            raise ValueError(f"item header at {r} fails")
        type_, name_len, data_len, nd_len, enc_len = struct.unpack("<HHIII", dec(ek, hblock))
        if nd_len != name_len + data_len or enc_len != (nd_len & ~15) + 32:
            raise ValueError(f"item header at {r} is inconsistent")
        block, bmac = body[r + 56:r + 56 + enc_len], body[r + 56 + enc_len:r + 56 + enc_len + 32]
        if len(block) != enc_len or len(bmac) != 32 or not hmac.compare_digest(mac(mk, block, r + 56), bmac):
            raise ValueError(f"item data at {r} fails")
        nd = dec(ek, block)
        if len(nd) != nd_len:
            raise ValueError(f"item data at {r} has the wrong length")
        items.append({"type": type_, "name": nd[:name_len].decode("utf-8", "replace"), "data": nd[name_len:].hex(),
                      "offset": r})
        r += 56 + enc_len + 32
    return {"key_set": name, "version": version, "items_in_header": count, "item_bytes": item_bytes, "items": items}


def main():
    ap = cli.Parser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("read")
    r.add_argument("file")
    r.add_argument("--master", type=cli.hex_bytes())
    r.add_argument("--base")
    w = sub.add_parser("write")
    w.add_argument("file")
    w.add_argument("--keys", choices=["software", "zero", "hardware"], required=True)
    w.add_argument("--master", type=cli.hex_bytes())
    w.add_argument("--base")
    w.add_argument("--item", nargs=3, action="append", default=[], metavar=("TYPE", "NAME", "DATAFILE"))
    w.add_argument("--items-in-header", type=cli.positive)
    a = ap.parse_args()
    base = a.base or base_name(a.file)
    if a.cmd == "read":
        candidates = [("software", key_set("software")), ("zero", key_set("zero"))]
        if a.master:
            candidates.append(("hardware", key_set("hardware", a.master, base)))
        try:
            print(json.dumps(read(a.file, candidates), indent=1))
        except ValueError as e:
            print(f"kdb: {a.file}: {e}", file=sys.stderr)
            return 1
        return 0
    if a.keys == "hardware" and not a.master:
        ap.error("--keys hardware needs --master")
    items = [(int(t), n.encode(), open(f, "rb").read()) for t, n, f in a.item]
    write(a.file, key_set(a.keys, a.master, base), items, a.items_in_header)
    return 0


if __name__ == "__main__":
    cli.run(main)
