"""image_set.py: an empty image stored compressed or encrypted could never boot; it is refused with
one line and a status before anything is written. Stored plain, it is a set."""
import os
import subprocess
import sys
import tempfile

tool = sys.argv[1]
key = "cd" * 32
with tempfile.TemporaryDirectory() as d:
    empty, data = os.path.join(d, "empty"), os.path.join(d, "data")
    open(empty, "wb").close()
    with open(data, "wb") as f:
        f.write(b"\x01" * 100)
    good = "name=good.bin,type=bin,file=%s,address=0x100000" % data
    refused = [
        ("compressed", ["name=app.bin,type=bin,file=%s,address=0x100000" % empty]),
        ("encrypted", ["name=app.bin,type=bin,file=%s,compression=none,encryption=aes-cbc" % empty]),
        ("after a good component", [good, "name=fpga.bit,type=bit,file=%s" % empty]),
    ]
    failures = []
    for n, (what, components) in enumerate(refused):
        out = os.path.join(d, "set%d" % n)
        args = ["/usr/bin/python3", tool, "--out", out, "--enckey", "default:0", "--key", key]
        for c in components:
            args += ["--component", c]
        r = subprocess.run(args, capture_output=True, text=True)
        lines = r.stderr.strip().splitlines()
        if r.returncode == 0 or len(lines) != 1 or "empty" not in lines[0] or "Traceback" in r.stderr:
            failures.append("%s: status %d, stderr %r" % (what, r.returncode, r.stderr))
        if os.path.exists(out):
            failures.append("%s: %s was written" % (what, os.listdir(out)))
    out = os.path.join(d, "plain")
    r = subprocess.run(["/usr/bin/python3", tool, "--out", out, "--component",
                        "name=app.bin,type=bin,file=%s,compression=none" % empty], capture_output=True, text=True)
    if r.returncode != 0 or os.path.getsize(os.path.join(out, "app.bin")) != 0:
        failures.append("plain empty image: status %d %r" % (r.returncode, r.stderr))
    if failures:
        print("\n".join(failures))
        sys.exit(1)
