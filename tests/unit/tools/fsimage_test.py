"""fsimage: without arguments it lists its commands; its errors give the reason in words."""
import os
import subprocess
import sys
import tempfile

tool = sys.argv[1]
failures = []
r = subprocess.run([tool], capture_output=True, text=True)
if r.returncode != 0 or "put HOSTFILE PATH" not in r.stdout:
    failures.append(f"no arguments: {r.returncode} {r.stdout!r}")
with tempfile.TemporaryDirectory() as d:
    subprocess.run([tool, d, "flash0", "create"], check=True)
    big = os.path.join(d, "big.bin")
    with open(big, "wb") as f:
        f.truncate(20_000_000)
    cases = [
        ([d, "flash0", "put", big, "big.bin"], "no space left on the volume"),
        ([d, "flash0", "cat", "absent"], "no such file or folder"),
        ([d, "flash1", "ls"], "no image"),
    ]
    for args, expected in cases:
        r = subprocess.run([tool] + args, capture_output=True, text=True)
        if r.returncode != 1 or expected not in r.stderr or "errno" in r.stderr:
            failures.append(f"{args[2:]}: {r.returncode} {r.stderr!r}")
if failures:
    print("\n".join(failures))
    sys.exit(1)
