"""eeprom_image.py: a bad description or bad JSON gets one line, no traceback, and an existing
image keeps its bytes; a good one replaces it whole."""
import os
import subprocess
import sys
import tempfile

tool = sys.argv[1]
with tempfile.TemporaryDirectory() as d:
    out = os.path.join(d, "ctrl_eeprom.bin")
    old = b"\x11" * 16384
    with open(out, "wb") as f:
        f.write(old)
    cases = [
        ('{"partitions": [{"size": "many"}]}', "bad description"),
        ('{"partitions": [', "not JSON"),
        (None, "No such file or directory"),
    ]
    failures = []
    for text, expected in cases:
        desc = os.path.join(d, "desc.json")
        if text is None:
            desc = os.path.join(d, "missing.json")
        else:
            with open(desc, "w") as f:
                f.write(text)
        r = subprocess.run(["/usr/bin/python3", tool, desc, out], capture_output=True, text=True)
        lines = r.stderr.strip().splitlines()
        if r.returncode != 1 or len(lines) != 1 or expected not in lines[0] or "Traceback" in r.stderr:
            failures.append(f"{expected}: status {r.returncode}, stderr {r.stderr!r}")
        with open(out, "rb") as f:
            if f.read() != old:
                failures.append(f"{expected}: the old image changed")
    with open(os.path.join(d, "good.json"), "w") as f:
        f.write('{"partitions": [{"size": 100}, {"size": 2000}]}')
    r = subprocess.run(["/usr/bin/python3", tool, os.path.join(d, "good.json"), out], capture_output=True, text=True)
    if r.returncode != 0 or os.path.getsize(out) != 16384 or open(out, "rb").read() == old:
        failures.append(f"good description: status {r.returncode} {r.stderr!r}")
    if [n for n in os.listdir(d) if ".tmp-" in n]:
        failures.append("a temporary file was left behind")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
