#!/usr/bin/python3
"""Builds a boot image set: stored component files, their companions and the manifest.

Each --component is a comma-separated list of key=value: name, type, file (the plain image),
and optionally address, compression (lzma, the default, or none), encryption (none, the default,
or aes-cbc with --key), vecc (on: also write <name>.vecc and list it as a "vecc" component).
Writes <out>/<name>, <out>/<name>.vecc and <out>/META/<manifest name>.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encf  # noqa: E402
import manifest  # noqa: E402
import vecc  # noqa: E402


def lzma_sized(src: str, dst: str) -> None:
    subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lzma_sized.py"), src, dst],
                   check=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--manifest", default="Morwen.mf")
    ap.add_argument("--version")
    ap.add_argument("--enckey", help="keystore reference of the key, written to the manifest")
    ap.add_argument("--key", help="the 32-byte key as 64 hex digits, for encrypted components")
    ap.add_argument("--block", type=int, default=4096)
    ap.add_argument("--component", action="append", default=[])
    a = ap.parse_args()
    described = [dict(item.split("=", 1) for item in desc.split(",")) for desc in a.component]
    # Nothing is written before every component can be: an empty image has no LZMA or ENCF form
    # that the card reads back.
    for f in described:
        if os.path.getsize(f["file"]) == 0 and (f.get("compression", "lzma") != "none" or
                                                 f.get("encryption", "none") != "none"):
            print("image_set.py: %s: an empty image can only be stored plain (compression=none, no encryption)"
                  % f["name"], file=sys.stderr)
            return 1
    os.makedirs(os.path.join(a.out, "META"), exist_ok=True)
    components = []
    with tempfile.TemporaryDirectory() as tmp:
        for f in described:
            name, plain = f["name"], f["file"]
            compression = f.get("compression", "lzma")
            encryption = f.get("encryption", "none")
            stage = plain
            if compression == "lzma":
                stage = os.path.join(tmp, name + ".lzma")
                lzma_sized(plain, stage)
            stored = os.path.join(a.out, name)
            with open(stage, "rb") as s:
                data = s.read()
            if encryption == "aes-cbc":
                if not a.key:
                    sys.exit("--key is needed for aes-cbc")
                data = encf.encf(data, bytes.fromhex(a.key), a.block, os.urandom(16))
            with open(stored, "wb") as s:
                s.write(data)
            entry = {"name": name, "type": f["type"], "plain": plain, "stored": stored,
                     "compression": compression, "encryption": encryption}
            if "address" in f:
                entry["address"] = f["address"]
            components.append(entry)
            if f.get("vecc") == "on":
                entry["vecc"] = "on"
                with open(stored + ".vecc", "wb") as s:
                    s.write(vecc.vecc(data, name))
                components.append({"name": name + ".vecc", "type": "vecc", "plain": stored + ".vecc",
                                   "compression": "none"})
    args = [os.path.join(a.out, "META", a.manifest)]
    if a.version:
        args += ["--version", a.version]
    if a.enckey:
        args += ["--enckey", a.enckey]
    for c in components:
        args += ["--component", ",".join("%s=%s" % kv for kv in c.items())]
    sys.argv = ["manifest.py"] + args
    return manifest.main()


if __name__ == "__main__":
    sys.exit(main())
