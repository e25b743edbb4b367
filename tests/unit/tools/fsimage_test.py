"""fsimage: without its arguments it prints its usage; its errors give the reason in words."""
import os
import shutil
import subprocess
import sys
import tempfile

tool = sys.argv[1]
failures = []
# Without its arguments it prints its usage and exits 2; asked for help, it exits 0.
for args, status, stream in (([], 2, "stderr"), (["--help"], 0, "stdout"), (["somewhere", "flash0"], 2, "stderr")):
    r = subprocess.run([tool] + args, capture_output=True, text=True)
    if r.returncode != status or "put HOSTFILE PATH" not in getattr(r, stream):
        failures.append(f"{args}: {r.returncode} {r.stdout!r} {r.stderr!r}")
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
# A full disk: one line naming the image, and nothing left that the run made.
with tempfile.TemporaryDirectory() as disk:
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", disk], capture_output=True).returncode:
        print("skipped the full disk: cannot mount a tmpfs here (needs root)")
    else:
        try:
            for made in (False, True):
                board = os.path.join(disk, "board")
                shutil.rmtree(board, ignore_errors=True)
                if made:
                    os.mkdir(board)
                r = subprocess.run([tool, board, "flash0", "create"], capture_output=True, text=True)
                left = os.listdir(board) if os.path.isdir(board) else None
                if (r.returncode != 1 or r.stderr != f"fsimage: {board}/qspi0.img: No space left on device\n"
                        or left != ([] if made else None)):
                    failures.append(f"full disk, board made={made}: {r.returncode} {r.stderr!r} left {left}")
        finally:
            subprocess.run(["umount", disk])
if failures:
    print("\n".join(failures))
    sys.exit(1)
