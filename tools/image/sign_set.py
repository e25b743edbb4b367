#!/usr/bin/python3
"""Signs a boot image set: writes the manifest's companions beside it, so that the card authorises it.

    sign_set.py SET_DIR --key SIGNER.key --cert SIGNER.(der|pem) [--credentials FILE.cpol] [--manifest Morwen.mf]

<manifest>.sig: the ECDSA signature (DER) over the manifest's exact bytes, SHA-256, by openssl;
<manifest>.crt: the signer's certificate in DER form; <manifest>.cpol: the credentials (certificates
completing the signer's chain and signed grants), copied when given. The enforced mode boots only
sets with all three.
"""
import os
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cli  # noqa: E402


def main() -> int:
    ap = cli.Parser(description=__doc__.splitlines()[0])
    ap.add_argument("set_dir")
    ap.add_argument("--key", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--credentials")
    ap.add_argument("--manifest", default="Morwen.mf")
    a = ap.parse_args()
    mf = os.path.join(a.set_dir, "META", a.manifest)
    base = mf[: -len(".mf")] if mf.endswith(".mf") else mf
    if not os.path.isfile(mf):
        raise cli.Refused(f"no manifest {mf}")
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", a.key, "-out", base + ".sig", mf], check=True)
    with open(a.cert, "rb") as f:
        cert = f.read()
    if cert.startswith(b"-----"):
        cert = subprocess.run(["openssl", "x509", "-in", a.cert, "-outform", "DER"], check=True,
                              capture_output=True).stdout
    with open(base + ".crt", "wb") as f:
        f.write(cert)
    if a.credentials:
        shutil.copyfile(a.credentials, base + ".cpol")
    return 0


if __name__ == "__main__":
    cli.run(main)
