#!/usr/bin/python3
"""Builds a boot image set: stored component files, their companions and the manifest.

Each --component is a comma-separated list of key=value: name, type, file (the plain image),
and optionally address, compression (lzma, the default, or none), encryption (none, the default,
or aes-cbc with --key), vecc (on: also write <name>.vecc and list it as a "vecc" component).
Writes <out>/<name>, <out>/<name>.vecc and <out>/META/<manifest name>.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cli  # noqa: E402
import encf  # noqa: E402
import manifest  # noqa: E402
import vecc  # noqa: E402


def lzma_sized(src: str, dst: str) -> None:
    subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lzma_sized.py"), src, dst],
                   check=True)


def parse_component(desc: str, key) -> dict:
    f = cli.fields(desc, "--component", ("name", "type", "file"))
    f.setdefault("compression", "lzma")
    f.setdefault("encryption", "none")
    if f["compression"] not in ("lzma", "none"):
        raise cli.Refused(f"--component {desc}: compression {f['compression']}: lzma or none", 2)
    if f["encryption"] not in ("none", "aes-cbc"):
        raise cli.Refused(f"--component {desc}: encryption {f['encryption']}: none or aes-cbc", 2)
    if f["encryption"] == "aes-cbc" and key is None:
        raise cli.Refused(f"--component {desc}: aes-cbc needs --key", 2)
    cli.require_file(f["file"])
    # An empty image has no LZMA or ENCF form that the card reads back.
    if os.path.getsize(f["file"]) == 0 and (f["compression"] != "none" or f["encryption"] != "none"):
        raise cli.Refused(f"{f['name']}: an empty image can only be stored plain (compression=none, no encryption)")
    return f


def main() -> int:
    ap = cli.Parser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--manifest", default="Morwen.mf")
    ap.add_argument("--version")
    ap.add_argument("--enckey", help="keystore reference of the key, written to the manifest")
    ap.add_argument("--key", type=cli.hex_bytes(32), help="the 32-byte key as 64 hex digits, for encrypted components")
    ap.add_argument("--block", type=cli.positive, default=4096)
    ap.add_argument("--component", action="append", required=True)
    a = ap.parse_args()
    wanted = [parse_component(desc, a.key) for desc in a.component]
    # What this run makes goes again when it fails: a set without its manifest is no set.
    made = [p for p in (a.out, os.path.join(a.out, "META")) if not os.path.isdir(p)]
    written = []
    try:
        os.makedirs(os.path.join(a.out, "META"), exist_ok=True)
        components = []
        with tempfile.TemporaryDirectory() as tmp:
            for f in wanted:
                name, plain = f["name"], f["file"]
                stage = plain
                if f["compression"] == "lzma":
                    stage = os.path.join(tmp, name + ".lzma")
                    lzma_sized(plain, stage)
                stored = os.path.join(a.out, name)
                with open(stage, "rb") as s:
                    data = s.read()
                if f["encryption"] == "aes-cbc":
                    data = encf.encf(data, a.key, a.block, os.urandom(16))
                written.append(stored)
                with open(stored, "wb") as s:
                    s.write(data)
                entry = {"name": name, "type": f["type"], "plain": plain, "stored": stored,
                         "compression": f["compression"], "encryption": f["encryption"]}
                if "address" in f:
                    entry["address"] = f["address"]
                components.append(entry)
                if f.get("vecc") == "on":
                    entry["vecc"] = "on"
                    written.append(stored + ".vecc")
                    with open(stored + ".vecc", "wb") as s:
                        s.write(vecc.vecc(data, name))
                    components.append({"name": name + ".vecc", "type": "vecc", "plain": stored + ".vecc",
                                       "compression": "none"})
        args = [os.path.join(a.out, "META", a.manifest)]
        written.append(args[0])
        if a.version:
            args += ["--version", a.version]
        if a.enckey:
            args += ["--enckey", a.enckey]
        for c in components:
            args += ["--component", ",".join("%s=%s" % kv for kv in c.items())]
        sys.argv = ["manifest.py"] + args
        return manifest.main()
    except BaseException:
        for path in written:
            if os.path.exists(path):
                os.remove(path)
        for path in reversed(made):
            if os.path.isdir(path) and not os.listdir(path):
                os.rmdir(path)
        raise


if __name__ == "__main__":
    cli.run(main)
