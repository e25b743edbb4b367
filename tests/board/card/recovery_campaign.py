#!/usr/bin/env python3
"""Boots the whole card on sets made by mutating the demo set, and checks the recovery rule.

The rule: whatever flash0 holds, the card hands off a set whose images match their manifest's
hashes, or it enters fallback mode after a failed flash boot once its boot counter's five attempts
are spent at the latest (an attempt may restart the card, so by the sixth boot). It never halts,
crashes, hangs, or restarts for ever.

    recovery_campaign.py --card CARD --fsimage FSIMAGE [--sets N] [--seed S] [--jobs J]
                         [--only INDEX] [--keep DIR]

Each set is the demo set with one to three mutations: the manifest's fields dropped, retyped, out
of range or repeated, its text cut or flipped; images and companions cut, flipped, swapped, emptied
or removed; the bitstream's sync word damaged. Every set boots up to seven times in virtual time.
Prints a table of outcomes by mutation and one line per violation (with --only INDEX to boot that
set alone and --keep DIR to keep its board directory); exits 1 when there is any violation.
"""
import argparse
import base64
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
MANIFEST = "META/Morwen.mf"
BOOTS = 7
ATTEMPTS = 5  # a fresh boot counter's
TIMEOUT = 300


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def fsimage(args, board, *rest):
    r = run([args.fsimage, board, "flash0", *rest])
    if r.returncode != 0:
        raise RuntimeError(f"fsimage {' '.join(rest)}: {r.stdout.decode(errors='replace').strip()}")
    return r.stdout


# ---- the base board and its set --------------------------------------------------------------


def make_base(args, work):
    base = os.path.join(work, "base")
    r = run(["bash", os.path.join(SOURCE, "tools/demo/demo_board.sh"), base, args.fsimage])
    if r.returncode != 0:
        sys.exit("recovery_campaign: the demo board could not be made: " + r.stdout.decode(errors="replace"))
    files = {}
    for line in fsimage(args, base, "ls").decode().splitlines():
        kind, _size, path = line.split(None, 2)
        if kind == "f" and path != "startup.mon":
            files[path] = fsimage(args, base, "cat", path)
    return base, files


# ---- mutations -----------------------------------------------------------------------------

ODD_VALUES = [None, True, False, 0, -1, 1, 2**31, 2**32, 2**32 - 1, 2**63, 2**64, 10**20, -(2**31), 1e308, 0.5,
              "", "x", "default:x", "default:99999999999999999999", "default:-1", "default:", ":", "nokey:0",
              "0x100000", "SHA256-", "SHA256-!!!!", "MD5-AAAA", "../app.bin", "META/Morwen.mf", "a" * 300,
              [], {}, [1, 2], {"a": 1}]
FIELD_VALUES = {
    "enckey": ["default:x", "default:99999999999999999999", "default:-1", "default:", "", "nokey:0", "default:7",
               "img", 5],
    "address": [0, 1, 0xFFFFFFFF, 0x100, 0x28000, 0x0FFFFFFF, 0x10000000, -1, 2**40, "0x100000"],
    "size": [0, 1, 2**31, 2**32 - 1, 2**32, 2**64, -1, "200018"],
    "csize": [0, 1, 2**31, 2**32 - 1, 2**32, -1, "204464"],
    "compression": ["none", "lzma", "zstd", "", 1],
    "encryption": ["none", "aes-cbc", "aes-gcm", "", 0],
    "vecc": ["on", "off", "", 1],
    "type": ["bin", "bit", "vecc", "exe", "", 3],
    "name": ["app.bin", "fabric.bit", "app.bin.vecc", "missing.bin", "", "../app.bin", "META/Morwen.mf", "a" * 300],
    "version": ["", "2.0", 1, None, "x" * 1000],
}


def mutate_manifest_json(rng, m):
    """One structure-aware change of the parsed manifest; returns its kind."""
    comps = m.get("components") if isinstance(m, dict) else None
    kinds = ["drop top field", "retype top field", "components as object", "odd enckey", "version"]
    if isinstance(comps, list) and comps:
        kinds += ["drop component field"] * 3 + ["retype component field"] * 3 + ["out of range"] * 3 + \
                 ["repeat component", "drop component", "odd hash", "swap hashes"]
    kind = rng.choice(kinds)
    if kind == "drop top field":
        m.pop(rng.choice(list(m) or ["version"]), None)
    elif kind == "retype top field":
        m[rng.choice(list(m) or ["version"])] = rng.choice(ODD_VALUES)
    elif kind == "components as object":
        m["components"] = {str(i): c for i, c in enumerate(m.get("components") or [])}
    elif kind == "odd enckey":
        m["enckey"] = rng.choice(FIELD_VALUES["enckey"])
    elif kind == "version":
        m["version"] = rng.choice(FIELD_VALUES["version"])
    else:
        c = rng.choice(comps)
        if kind == "drop component field":
            c.pop(rng.choice(list(c) or ["name"]), None)
        elif kind == "retype component field":
            c[rng.choice(list(c) or ["name"])] = rng.choice(ODD_VALUES)
        elif kind == "out of range":
            field = rng.choice(list(FIELD_VALUES))
            c[field] = rng.choice(FIELD_VALUES[field])
        elif kind == "repeat component":
            comps.insert(rng.randrange(len(comps) + 1), json.loads(json.dumps(c)))
        elif kind == "drop component":
            comps.remove(c)
        elif kind == "odd hash":
            c[rng.choice(["phash", "ehash"])] = rng.choice(["", "SHA256-", "SHA256-!!!", "MD5-AAAA",
                                                            "SHA256-" + base64.b64encode(os.urandom(32)).decode(),
                                                            "SHA256-" + base64.b64encode(b"\0" * 31).decode()])
        elif kind == "swap hashes":
            other = rng.choice(comps)
            c["phash"], other["phash"] = other.get("phash"), c.get("phash")
    return "manifest: " + kind


def mutate_text(rng, data):
    kind = rng.choice(["cut", "flip", "duplicate key", "truncate to nothing"] if data else ["truncate to nothing"])
    if kind == "cut":
        data = data[:rng.randrange(len(data))]
    elif kind == "flip":
        b = bytearray(data)
        at = rng.randrange(len(b))
        b[at] ^= 1 << rng.randrange(8)
        data = bytes(b)
    elif kind == "duplicate key":
        lines = data.decode(errors="replace").splitlines(True)
        fields = [i for i, l in enumerate(lines) if re.match(r'\s*"[a-z]+": [^{\[]', l)]
        if fields:
            i = rng.choice(fields)
            dup = lines[i] if lines[i].rstrip().endswith(",") else lines[i].rstrip() + ",\n"
            lines.insert(i, dup)
        data = "".join(lines).encode()
    else:
        data = b""
    return data, "manifest text: " + kind


def mutate_file(rng, files, name):
    data = files[name]
    kinds = ["cut", "flip bits", "flip header", "empty", "remove", "append", "swap"]
    if name.endswith(".bit"):
        kinds += ["no sync word"] * 2
    kind = rng.choice(kinds)
    label = name.rsplit(".", 1)[-1]
    if kind == "cut":
        files[name] = data[:rng.randrange(len(data))] if data else data
    elif kind == "flip bits":
        b = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            if b:
                b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        files[name] = bytes(b)
    elif kind == "flip header":
        b = bytearray(data)
        if b:
            b[rng.randrange(min(64, len(b)))] ^= 0xFF
        files[name] = bytes(b)
    elif kind == "empty":
        files[name] = b""
    elif kind == "remove":
        del files[name]
    elif kind == "append":
        files[name] = data + bytes(rng.getrandbits(8) for _ in range(rng.choice([1, 16, 4096])))
    elif kind == "swap":
        others = [n for n in files if n != name]
        other = rng.choice(others)
        files[name], files[other] = files[other], data
    elif kind == "no sync word":
        files[name] = b"\0\0\0\0" + data[4:]
    return f"{label}: {kind}"


def make_set(seed, index, base_files):
    """The files of set INDEX and the names of its mutations."""
    rng = random.Random(f"{seed}:{index}")
    files = dict(base_files)
    kinds = []
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3])):
        target = rng.choice(["manifest json"] * 4 + ["manifest text"] + ["image"] * 4)
        if target == "manifest json" and MANIFEST in files:
            try:
                m = json.loads(files[MANIFEST])
            except ValueError:
                m = None
            if isinstance(m, dict):
                kinds.append(mutate_manifest_json(rng, m))
                files[MANIFEST] = json.dumps(m, indent=2).encode()
                continue
        if target in ("manifest json", "manifest text") and MANIFEST in files:
            files[MANIFEST], kind = mutate_text(rng, files[MANIFEST])
            kinds.append(kind)
            continue
        names = [n for n in files if n != MANIFEST]
        if names:
            name = rng.choice(names)
            kind = mutate_file(rng, files, name)
            if rng.random() < 0.5 and rehash(files, name):
                kind += " (re-hashed)"
            kinds.append(kind)
    return files, kinds


def qualified(data):
    return "SHA256-" + base64.b64encode(hashlib.sha256(data).digest()).decode()


def rehash(files, name):
    """Makes the manifest agree with a changed stored file, as a writer of hostile sets would."""
    try:
        m = json.loads(files.get(MANIFEST, b""))
        comps = [c for c in m["components"] if isinstance(c, dict) and c.get("name") == name]
    except (ValueError, KeyError, TypeError):
        return False
    if not comps or name not in files:
        return False
    for c in comps:
        c["ehash"], c["csize"] = qualified(files[name]), len(files[name])
        if c.get("compression", "none") == "none" and c.get("encryption", "none") == "none":
            c["phash"], c["size"] = c["ehash"], c["csize"]
    files[MANIFEST] = json.dumps(m, indent=2).encode()
    return True


# ---- one set on the whole card ---------------------------------------------------------------


def manifest_hashes(data):
    """The plain hashes the stored manifest names, as hex; None when it is no manifest at all."""
    try:
        m = json.loads(data)
        out = set()
        for c in m.get("components", []):
            h = c.get("phash", "") if isinstance(c, dict) else ""
            if isinstance(h, str) and h.startswith("SHA256-"):
                out.add(base64.b64decode(h[7:] + "==", validate=False).hex())
        return out
    except (ValueError, AttributeError, TypeError):
        return None


def judge(console, status, manifest):
    """(outcome, detail): 'hand-off in boot N', 'fallback in boot N', or 'violation: ...'."""
    sanitizer = re.search(r"^.*(?:Sanitizer|runtime error:).*$", console, re.M)
    if sanitizer:
        return "violation: sanitizer", sanitizer.group(0)
    boots = re.split(r"^card: (?:booting on board directory .*|restarting|power restored)$", console, flags=re.M)[1:]
    reached = None
    for n, boot in enumerate(boots, 1):
        signal = re.search(r"^card: boot \d+ stopped by signal (\d+)", boot, re.M)
        if signal:
            return "violation: signal", f"boot {n}: signal {signal.group(1)}"
        ended = re.search(r"^card: boot ended: (\w+)", boot, re.M)
        how = ended.group(1) if ended else None
        if how == "halt":
            return "violation: halt", f"boot {n}"
        if how == "handoff":
            images = re.findall(r"^card: image 0x[0-9a-f]+ \d+ bytes sha256 ([0-9a-f]{64})$", boot, re.M)
            bad = [h for h in images if manifest is None or h not in manifest]
            if not images or bad:
                return "violation: hand-off of a mismatching image", f"boot {n}: {bad or 'no image'}"
            reached = reached or f"hand-off in boot {n}"
        # Fallback mode after a failed flash boot, not the one an unusable flash0 volume starts.
        before = boot.split("Starting fallback mode...")[0]
        if "Starting fallback mode..." in boot and "starting fallback mode" not in before:
            reached = reached or f"fallback in boot {n}"
        if n > ATTEMPTS and not reached:
            return "violation: no fallback mode after five attempts", f"boot {n} ended {how}"
    if reached:
        return reached, ""
    return "violation: no end", f"status {status}, {len(boots)} boots"


def boot_set(args, base, base_files, index, keep=None):
    files, kinds = make_set(args.seed, index, base_files)
    work = tempfile.mkdtemp(prefix=f"set{index}-", dir=args.work)
    board = os.path.join(work, "board")
    try:
        shutil.copytree(base, board)
        for name in base_files:
            fsimage(args, board, "rm", name)
        for name, data in files.items():
            host = os.path.join(work, "file")
            with open(host, "wb") as f:
                f.write(data)
            fsimage(args, board, "put", host, "/" + name)
        try:
            r = run([args.card, "--board", board, "--boots", str(BOOTS)], timeout=TIMEOUT)
            console, status = r.stdout.decode(errors="replace"), r.returncode
            matching = manifest_hashes(files.get(MANIFEST, b""))
            if matching is not None:
                # The flash boot checks the stored bytes ("ehash"), not "phash": the demo set's own
                # images match whatever the changed manifest says of them.
                matching |= manifest_hashes(base_files[MANIFEST])
            outcome, detail = judge(console, status, matching)
        except subprocess.TimeoutExpired:
            console, outcome, detail = "", "violation: hang", f"more than {TIMEOUT} s"
        if keep:
            shutil.copytree(board, keep, dirs_exist_ok=True)
            with open(os.path.join(keep, "console.txt"), "w") as f:
                f.write(console)
        return index, kinds, outcome, detail
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--card", required=True)
    p.add_argument("--fsimage", required=True)
    p.add_argument("--sets", type=int, default=1000)
    p.add_argument("--seed", default="1")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    p.add_argument("--only", type=int, help="boot set INDEX alone and print its console")
    p.add_argument("--keep", help="with --only: keep the set's board directory and console here")
    args = p.parse_args()
    if args.sets < 1 or args.jobs < 1:
        p.error("--sets and --jobs take a positive number")
    for tool in (args.card, args.fsimage):
        if not os.access(tool, os.X_OK):
            p.error(f"not a program: {tool}")

    with tempfile.TemporaryDirectory(prefix="recovery-campaign-") as work:
        args.work = work
        base, base_files = make_base(args, work)
        if args.only is not None:
            _, kinds, outcome, detail = boot_set(args, base, base_files, args.only, args.keep)
            print(f"set {args.only}: {'; '.join(kinds)}: {outcome} {detail}")
            return 1 if outcome.startswith("violation") else 0
        results = []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for r in pool.map(lambda i: boot_set(args, base, base_files, i), range(args.sets)):
                results.append(r)

    table = {}
    column = lambda o: o.split(" in boot")[0]
    outcomes = sorted({column(o) for _, _, o, _ in results})
    for _, kinds, outcome, _ in results:
        for kind in kinds:
            row = table.setdefault(kind, {})
            row[column(outcome)] = row.get(column(outcome), 0) + 1
    width = max(len(k) for k in table)
    print(f"{'mutation':<{width}} | " + " | ".join(outcomes))
    for kind in sorted(table):
        print(f"{kind:<{width}} | " + " | ".join(f"{table[kind].get(o, 0):>{len(o)}}" for o in outcomes))
    boots = {}
    for _, _, outcome, _ in results:
        boots[outcome] = boots.get(outcome, 0) + 1
    print("outcomes: " + ", ".join(f"{k}: {v}" for k, v in sorted(boots.items())))
    violations = [r for r in results if r[2].startswith("violation")]
    for index, kinds, outcome, detail in violations:
        print(f"set {index} (--seed {args.seed} --only {index}): {'; '.join(kinds)}: {outcome}: {detail}")
    print(f"{len(results)} sets, {len(violations)} violations")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
