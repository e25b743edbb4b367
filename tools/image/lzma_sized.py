#!/usr/bin/python3
"""LZMA-alone compression with the real size recorded in the header (Debian's lzma_alone).

With --eos the stream also ends in an end marker; lzma_alone then writes an unknown size, which
is replaced by the real one.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--eos", action="store_true")
    ap.add_argument("--dict", type=int, help="dictionary size as a power of two (12..30)")
    a = ap.parse_args()
    args = ["lzma_alone", "e", a.input, a.output]
    if a.eos:
        args.append("-eos")
    if a.dict:
        args.append("-d%d" % a.dict)
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    size = os.path.getsize(a.input)
    with open(a.output, "r+b") as f:
        f.seek(5)
        f.write(struct.pack("<Q", size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
