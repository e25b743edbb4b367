#!/usr/bin/python3
"""Writes an ENCF encrypted image.

Layout (little-endian): "ENCF", major 1, minor 1, plain size, block size, 16-byte IV,
HMAC-SHA256(key, first 32 bytes); then the AES-256-CBC ciphertext of the PKCS#7-padded image cut
into pieces of block-size bytes, each followed by HMAC-SHA256(key, piece + piece number as u32),
pieces numbered from 1. The same 32-byte key serves AES and every HMAC.
"""
import argparse
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def encf(plain: bytes, key: bytes, block: int, iv: bytes) -> bytes:
    header = b"ENCF" + struct.pack("<HHII", 1, 1, len(plain), block) + iv
    out = [header, hmac.new(key, header, hashlib.sha256).digest()]
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ct = enc.update(padded) + enc.finalize()
    for number, off in enumerate(range(0, len(ct), block), start=1):
        piece = ct[off:off + block]
        out.append(piece)
        out.append(hmac.new(key, piece + struct.pack("<I", number), hashlib.sha256).digest())
    return b"".join(out)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--key", required=True, help="32-byte key as 64 hex digits")
    ap.add_argument("--block", type=int, default=4096)
    ap.add_argument("--iv", help="16-byte IV as hex (random when absent)")
    a = ap.parse_args()
    key = bytes.fromhex(a.key)
    if len(key) != 32:
        sys.exit("key must be 32 bytes")
    iv = bytes.fromhex(a.iv) if a.iv else os.urandom(16)
    with open(a.input, "rb") as f:
        plain = f.read()
    with open(a.output, "wb") as f:
        f.write(encf(plain, key, a.block, iv))
    return 0


if __name__ == "__main__":
    sys.exit(main())
