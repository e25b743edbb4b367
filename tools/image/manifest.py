#!/usr/bin/python3
"""Writes an image manifest (JSON) from component descriptions.

Each --component is a comma-separated list of key=value: name, type, plain (the plain image file,
for "phash" and "size"), stored (the file as stored, for "ehash" and "csize"; default: plain),
and optionally compression, encryption, address, vecc. Hashes are "SHA256-" and the base64 of the
SHA-256 digest.
"""
import base64
import hashlib
import json
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cli  # noqa: E402


def qualified_hash(path: str) -> str:
    with open(path, "rb") as f:
        return "SHA256-" + base64.b64encode(hashlib.sha256(f.read()).digest()).decode()


def component(desc: str) -> dict:
    fields = cli.fields(desc, "--component", ("name", "type", "plain"))
    plain = fields.pop("plain")
    stored = fields.pop("stored", plain)
    c = {"name": fields.pop("name"), "type": fields.pop("type"),
         "phash": qualified_hash(plain), "size": os.path.getsize(plain),
         "ehash": qualified_hash(stored), "csize": os.path.getsize(stored)}
    if "address" in fields:
        c["address"] = cli.number(fields.pop("address"), f"--component {desc}: address")
    c.update(fields)
    return c


def main() -> int:
    ap = cli.Parser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("--version")
    ap.add_argument("--enckey")
    ap.add_argument("--component", action="append", default=[])
    a = ap.parse_args()
    doc = {}
    if a.version:
        doc["version"] = a.version
    if a.enckey:
        doc["enckey"] = a.enckey
    doc["components"] = [component(s) for s in a.component]
    with open(a.output, "w") as f:
        json.dump(doc, f, indent=2)
    return 0


if __name__ == "__main__":
    cli.run(main)
