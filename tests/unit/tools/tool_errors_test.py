"""The Python tools on bad input: one line naming what is wrong, a non-zero status, no traceback and
nothing left behind; without their required arguments, the usage and status 2."""
import os
import re
import subprocess
import sys
import tempfile

tools = os.path.abspath(sys.argv[1])
KEY = "cd" * 32
cases = [
    # tool, arguments, status, what the last line says
    ("image/image_set.py", ["--out", "out", "--component", "name=a,type=bin,file=missing.bin"], 1,
     "missing.bin: No such file or directory"),
    ("image/image_set.py", ["--out", "out", "--component", "garbage"], 2, "--component garbage: not key=value"),
    ("image/image_set.py", ["--out", "out", "--component", "name=a,file=a.bin"], 2,
     "--component name=a,file=a.bin: no type="),
    ("image/image_set.py", ["--out", "out", "--component", "name=a,type=bin,file=a.bin,compression=zip"], 2,
     "compression zip: lzma or none"),
    ("image/image_set.py", ["--out", "out", "--key", "zz", "--component",
                            "name=a,type=bin,file=a.bin,encryption=aes-cbc"], 2, "argument --key: 'zz' is not hex digits"),
    ("image/image_set.py", ["--out", "out"], 2, "the following arguments are required: --component"),
    ("image/encf.py", ["a.bin", "out", "--key", "zz"], 2, "argument --key: 'zz' is not hex digits"),
    ("image/encf.py", ["a.bin", "out", "--key", "00"], 2, "argument --key: 32 bytes (64 hex digits), not 1"),
    ("image/encf.py", ["missing.bin", "out", "--key", KEY], 1, "missing.bin: No such file or directory"),
    ("image/vecc.py", ["missing.bin", "out"], 1, "missing.bin: No such file or directory"),
    ("image/lzma_sized.py", ["missing.bin", "out"], 1, "missing.bin: No such file or directory"),
    ("image/manifest.py", ["out", "--component", "name=a"], 2, "--component name=a: no type="),
    ("image/credentials.py", ["out", "--grant", "a,b,c,d"], 1, "a: No such file or directory"),
    ("keystore/kdb.py", ["read", "missing"], 1, "missing: No such file or directory"),
    ("update/quarn_update.py", ["find", "--interface", "bogus"], 2, "argument --interface: 'bogus' is not an IPv4 address"),
    ("update/quarn_update.py", ["info", "--address", "256.1.1.1"], 2, "argument --address: '256.1.1.1' is not an IPv4"),
    ("update/quarn_update.py", ["upload", "missing", "--address", "127.0.0.1"], 1, "missing: no such set folder"),
    ("update/quarn_update.py", [], 2, "the following arguments are required: command"),
    ("bootserver/quarn_bootserver.py", ["set", "--beacon-to", "bogus"], 2,
     "argument --beacon-to: 'bogus' is not an IPv4 address"),
    ("bootserver/quarn_bootserver.py", ["set", "--beacon-to", "127.255.255.255", "--port", "99999"], 2,
     "argument --port: 99999 is not a port (1 to 65535)"),
    ("bootserver/quarn_bootserver.py", ["set", "--beacon-to", "127.255.255.255", "--bind", "10.99.99.99"], 1,
     "--bind 10.99.99.99:"),
    ("bootserver/quarn_bootserver.py", ["set", "--beacon-to", "127.255.255.255", "--cert", "missing.pem",
                                        "--key", "missing.key"], 1, "missing.pem: No such file or directory"),
]
failures = []
for tool, args, status, said in cases:
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "a.bin"), "wb") as f:
            f.write(os.urandom(1000))
        os.makedirs(os.path.join(d, "set", "META"))
        with open(os.path.join(d, "set", "META", "Morwen.mf"), "w") as f:
            f.write('{"components": []}')
        before = sorted(os.listdir(d))
        try:
            r = subprocess.run(["/usr/bin/python3", os.path.join(tools, tool)] + args, cwd=d, capture_output=True,
                               text=True, timeout=30)
        except subprocess.TimeoutExpired:
            failures.append(f"{tool} {args}: still running after 30 s")
            continue
        lines = r.stderr.strip().splitlines()
        usage = status == 2 and "required" in said
        ok = (r.returncode == status and lines and said in lines[-1] and "Traceback" not in r.stderr
              and (len(lines) == 1 or usage) and sorted(os.listdir(d)) == before)
        if not ok:
            failures.append(f"{tool} {args}: status {r.returncode}, left {sorted(os.listdir(d))}, stderr {r.stderr!r}")
# Each tool's help: status 0, and the other tools it names exist.
for tool in sorted({c[0] for c in cases}):
    r = subprocess.run(["/usr/bin/python3", os.path.join(tools, tool), "--help"], capture_output=True, text=True,
                       timeout=30)
    named = re.findall(r"tools/[\w/]+\.py", r.stdout)
    missing = [n for n in named if not os.path.isfile(os.path.join(tools, "..", n))]
    if r.returncode != 0 or missing:
        failures.append(f"{tool} --help: status {r.returncode}, names missing {missing}")
if failures:
    print("\n".join(failures))
    sys.exit(1)
