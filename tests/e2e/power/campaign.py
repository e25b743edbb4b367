#!/usr/bin/python3
"""Power-cut campaign over the whole card: a cut at every program and erase of flash chip 0 while
the card formats an erased flash0 on its first boot, writes its boot counter and restores its
keystore from flash1 in the enforced mode. After each cut the card boots again on the same board
directory; it must hand off, fall back or restart (never halt or crash), flash0 must mount, and
every file that was on the card before the cut must still be there with its bytes. Writes the table.

    campaign.py CARD FSIMAGE PROBE SOURCE_DIR [JOBS]
"""
import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

CARD, FSIMAGE, PROBE, SOURCE = sys.argv[1:5]
JOBS = int(sys.argv[5]) if len(sys.argv) > 5 else max(2, (os.cpu_count() or 4) - 2)


def sh(*args, check=True):
    r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), r.stdout[-2000:]))
    return r


def files(board, volume):
    """path -> sha256 of every file of a volume; None when it does not mount."""
    r = sh(FSIMAGE, board, volume, "ls", check=False)
    if r.returncode != 0:
        return None
    out = {}
    for line in r.stdout.splitlines():
        kind, _, path = line.split(None, 2)
        if kind == "f":
            data = subprocess.run([FSIMAGE, board, volume, "cat", path], stdout=subprocess.PIPE).stdout
            out[path] = hashlib.sha256(data).hexdigest()
    return out


def demo(board):
    sh(os.path.join(SOURCE, "tools/demo/demo_board.sh"), board, FSIMAGE)


def first_format(board):
    demo(board)
    os.remove(os.path.join(board, "qspi0.img"))
    return []


def counter(board):
    demo(board)
    mon = os.path.join(board, "..", "mon")
    with open(mon, "w") as f:
        f.write("3 0 38084")
    sh(FSIMAGE, board, "flash0", "put", mon, "/startup.mon")
    return ["--boots", "1"]


def restore(board):
    """An enforced card whose device keystore went from flash0, its backup on flash1."""
    demo(board)
    with open(os.path.join(board, "probe"), "w") as f:
        f.write("type=2\npremaster=1\nlabel=1\n")
    with open(os.path.join(board, "soc"), "w") as f:
        f.write("efuse=burnt\n")
    sh(PROBE, "--board", board, "--boots", "1", check=False)
    os.remove(os.path.join(board, "probe"))
    kept = os.path.join(board, "..", "hwkeys.kdb")
    sh(FSIMAGE, board, "flash0", "get", "/keystore/hwkeys.kdb", kept)
    sh(FSIMAGE, board, "flash1", "put", kept, "/hwkeys.kdb.backup")
    sh(FSIMAGE, board, "flash0", "rm", "/keystore/hwkeys.kdb")
    with open(os.path.join(board, "soc"), "w") as f:
        f.write("efuse=burnt\njtag=disabled\n")
    return []


SCENARIOS = [("first format of an erased flash0", first_format),
             ("boot counter write", counter),
             ("keystore restore (enforced)", restore)]


def operations(template):
    """How many programs and erases the scenario's boot takes: the first cut that does not happen."""
    def cut(n):
        work = tempfile.mkdtemp(prefix="cut-")
        try:
            board = os.path.join(work, "board")
            shutil.copytree(template, board)
            r = sh(CARD, "--board", board, "--boots", "1", "--fault", "flash-power-cut=%d" % n, check=False)
            return r.returncode == 4
        finally:
            shutil.rmtree(work)
    lo, hi = 0, 1
    while cut(hi):
        lo, hi = hi, hi * 2
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if cut(mid) else (lo, mid)
    return lo


def one_cut(template, before, n):
    work = tempfile.mkdtemp(prefix="cut-")
    try:
        board = os.path.join(work, "board")
        shutil.copytree(template, board)
        first = sh(CARD, "--board", board, "--boots", "1", "--fault", "flash-power-cut=%d" % n, check=False)
        if first.returncode != 4:
            return "not cut", 0, ""
        after = sh(CARD, "--board", board, "--boots", "2", check=False)
        text = after.stdout
        if after.returncode == 0:
            outcome = "hand-off"
        elif after.returncode == 3 and "Starting fallback mode" in text:
            outcome = "fallback mode"
        elif after.returncode == 3:
            outcome = "restart"
        else:
            outcome = "BRICKED"
        lost = 0
        for volume, kept in before.items():
            now = files(board, volume)
            if now is None:
                outcome, lost = "BRICKED", lost + len(kept)
                continue
            lost += sum(1 for path, sha in kept.items() if now.get(path) != sha)
        return outcome, lost, "" if outcome != "BRICKED" and lost == 0 else text[-3000:]
    finally:
        shutil.rmtree(work)


def main():
    root = tempfile.mkdtemp(prefix="campaign-")
    rows, failures = [], []
    try:
        for name, prepare in SCENARIOS:
            template = os.path.join(root, prepare.__name__, "board")
            os.makedirs(os.path.dirname(template))
            prepare(template)
            # What must survive: flash0's files when flash0 holds a volume, and flash1's.
            before = {}
            for volume in ("flash0", "flash1"):
                if os.path.exists(os.path.join(template, "qspi%s.img" % volume[-1])):
                    kept = files(template, volume)
                    if kept:
                        # The counter and the random seed change by design (their cuts: the C++ tests).
                        before[volume] = {p: s for p, s in kept.items()
                                          if p.lstrip("/") not in ("startup.mon", "random.seed")}
            ops = operations(template)
            with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
                results = list(pool.map(lambda n: one_cut(template, before, n), range(1, ops + 1)))
            outcomes = {}
            lost = 0
            for n, (outcome, missing, text) in enumerate(results, 1):
                if outcome == "not cut":
                    continue
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                lost += missing
                if text:
                    failures.append("%s, cut at operation %d: %s, %d files lost\n%s" % (name, n, outcome, missing, text))
            rows.append((name, ops, sum(outcomes.values()), outcomes, outcomes.get("BRICKED", 0), lost))
    finally:
        shutil.rmtree(root)
    print("| scenario | operations | cuts | outcomes | bricked | files lost |")
    print("|---|---|---|---|---|---|")
    for name, ops, cuts, outcomes, bricked, lost in rows:
        told = ", ".join("%s %d" % (k, v) for k, v in sorted(outcomes.items()))
        print("| %s | %d | %d | %s | %d | %d |" % (name, ops, cuts, told, bricked, lost))
    for f in failures[:5]:
        print(f)
    return 1 if failures or any(r[2] == 0 for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
