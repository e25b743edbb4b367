#!/usr/bin/python3
"""Writes a credentials file (.cpol): certificates completing a signer's chain and signed grants.

    credentials.py OUT.cpol [--cert CERT.(der|pem)]... [--grant SUBJECT_CERT,VALUE,ISSUER_CERT,ISSUER_KEY[,FROM_MS,TO_MS]]...
                   [--created MS]

A grant gives the subject (the signer of a manifest) the capability VALUE, e.g.
MORWEN.FIRMWARE.RELEASE.SYSTEM, signed by the issuer's key (ECDSA over SHA-256, by openssl), valid from
FROM_MS to TO_MS (milliseconds since 1970; default: always). The records are FlatBuffers (python3
flatbuffers), the file the grant prefix followed by LZMA-alone data with its size (lzma_alone).
"""
import os
import subprocess
import sys
import tempfile

import flatbuffers
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cli  # noqa: E402

GRANT_PREFIX = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xB2, 0x03, 0x07])
ALWAYS = 7289654400000
TRUST, CRED, GROUP = 0, 2, 3


def der_of(cert_path):
    with open(cert_path, "rb") as f:
        data = f.read()
    if data.startswith(b"-----"):
        data = subprocess.run(["openssl", "x509", "-in", cert_path, "-outform", "DER"], check=True,
                              capture_output=True).stdout
    return data


def fingerprint(cert_path):
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-fingerprint", "-sha256"],
                         input=der_of(cert_path), check=True, capture_output=True).stdout.decode()
    return bytes.fromhex(out.split("=", 1)[1].strip().replace(":", ""))


def body(ptype, subject_fp, value, not_before=0, not_after=ALWAYS, amount=1):
    """A policy record's body: type, subject fingerprint, value, validity window, amount."""
    b = flatbuffers.Builder(0)
    subj = b.CreateByteVector(subject_fp)
    val = b.CreateString(value)
    b.StartObject(6)
    b.PrependInt8Slot(0, ptype, 0)
    b.PrependUOffsetTRelativeSlot(1, subj, 0)
    b.PrependUOffsetTRelativeSlot(2, val, 0)
    b.PrependInt64Slot(3, not_before, 0)
    b.PrependInt64Slot(4, not_after, 0)
    b.PrependInt32Slot(5, amount, 0)
    b.Finish(b.EndObject())
    return bytes(b.Output())


def envelope(body_bytes, signer_fp, signature):
    """A signed record: the body, the signer's fingerprint and the signature over the body."""
    b = flatbuffers.Builder(0)
    parts = [b.CreateByteVector(x) for x in (body_bytes, signer_fp, signature)]
    b.StartObject(3)
    for slot, off in enumerate(parts):
        b.PrependUOffsetTRelativeSlot(slot, off, 0)
    b.Finish(b.EndObject())
    return bytes(b.Output())


def sign(key_path, data):
    with tempfile.NamedTemporaryFile() as tbs:
        tbs.write(data)
        tbs.flush()
        return subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_path, tbs.name], check=True,
                              capture_output=True).stdout


def blob(created, items, size_delta=0):
    """The file's bytes from (kind, data) items, kind 'cert' (DER) or 'pol' (a signed record);
    size_delta changes the recorded LZMA size (for damaged fixtures)."""
    b = flatbuffers.Builder(0)
    offsets = []
    for kind, data in items:
        vec = b.CreateByteVector(data)
        b.StartObject(2)
        b.PrependUint8Slot(0, 1 if kind == "cert" else 2, 0)
        b.PrependUOffsetTRelativeSlot(1, vec, 0)
        offsets.append(b.EndObject())
    b.StartVector(4, len(offsets), 4)
    for off in reversed(offsets):
        b.PrependUOffsetTRelative(off)
    vec = b.EndVector()
    b.StartObject(2)
    b.PrependUint64Slot(0, created, 0)
    b.PrependUOffsetTRelativeSlot(1, vec, 0)
    b.Finish(b.EndObject())
    with tempfile.TemporaryDirectory() as work:
        raw, packed = os.path.join(work, "c.fb"), os.path.join(work, "c.lzma")
        with open(raw, "wb") as f:
            f.write(bytes(b.Output()))
        subprocess.run(["lzma_alone", "e", raw, packed], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(packed, "rb") as f:
            lz = bytearray(f.read())
    size = int.from_bytes(lz[5:13], "little") + size_delta
    lz[5:13] = (size % (1 << 64)).to_bytes(8, "little")
    return GRANT_PREFIX + bytes(lz)


def main() -> int:
    ap = cli.Parser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--cert", action="append", default=[], help="a certificate of the signer's chain")
    ap.add_argument("--grant", action="append", default=[],
                    help="SUBJECT_CERT,VALUE,ISSUER_CERT,ISSUER_KEY[,FROM_MS,TO_MS]")
    ap.add_argument("--created", type=int, default=0, help="creation time (ms since 1970)")
    a = ap.parse_args()
    items = [("cert", der_of(c)) for c in a.cert]
    for g in a.grant:
        fields = g.split(",")
        if len(fields) not in (4, 6):
            raise cli.Refused(f"--grant {g}: SUBJECT_CERT,VALUE,ISSUER_CERT,ISSUER_KEY[,FROM_MS,TO_MS]", 2)
        subject, value, issuer, issuer_key = fields[:4]
        window = ((cli.number(fields[4], f"--grant {g}: FROM_MS"), cli.number(fields[5], f"--grant {g}: TO_MS"))
                  if len(fields) == 6 else (0, ALWAYS))
        bb = body(CRED, fingerprint(subject), value, *window)
        items.append(("pol", envelope(bb, fingerprint(issuer), sign(issuer_key, bb))))
    with open(a.out, "wb") as f:
        f.write(blob(a.created, items))
    return 0


if __name__ == "__main__":
    cli.run(main)
