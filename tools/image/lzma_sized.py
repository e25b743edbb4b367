#!/usr/bin/python3
"""LZMA-alone compression with the real size recorded in the header (Debian's lzma_alone).

With --eos the stream also ends in an end marker; lzma_alone then writes an unknown size, which
is replaced by the real one.
"""
import os
import struct
import subprocess
import sys
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cli  # noqa: E402


def main() -> int:
    ap = cli.Parser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--eos", action="store_true")
    ap.add_argument("--dict", type=int, help="dictionary size as a power of two (12..30)")
    a = ap.parse_args()
    size = os.path.getsize(a.input)  # a missing input is named here, not by lzma_alone
    args = ["lzma_alone", "e", a.input, a.output]
    if a.eos:
        args.append("-eos")
    if a.dict:
        args.append("-d%d" % a.dict)
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(a.output, "r+b") as f:
        f.seek(5)
        f.write(struct.pack("<Q", size))
    return 0


if __name__ == "__main__":
    cli.run(main)
