#!/usr/bin/env python3
"""Writes link stubs for every symbol the system's code uses but does not define: the platform's
kernel, board support, drivers and kits, which are not on this machine for the card.

    make_stubs.py OUT.S NM CC "CPU FLAGS" OBJECT-OR-LIST-OR-ARCHIVE...
Each stub is a small zero-filled object, so that a function or a datum of any kind links. What the
toolchain's own libraries define (C library, C++ runtime, compiler helpers) is linked as usual.
"""
import subprocess
import sys

out, nm, cc, flags, inputs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(), []
toolchain = set()
for lib in ("libc.a", "libm.a", "libstdc++.a", "libsupc++.a", "libgcc.a", "libnosys.a", "libg.a"):
    path = subprocess.run([cc] + flags + [f"-print-file-name={lib}"], capture_output=True, text=True).stdout.strip()
    text = subprocess.run([nm, "--defined-only", "-g", path], capture_output=True, text=True).stdout
    toolchain.update(l.split()[-1] for l in text.splitlines() if len(l.split()) >= 3)
for arg in sys.argv[5:]:
    for item in arg.split(";"):
        if item.endswith(".list"):
            inputs += [line.strip() for line in open(item) if line.strip()]
        elif item:
            inputs.append(item)
defined, undefined = set(), set()
for path in inputs:
    text = subprocess.run([nm, "--defined-only", "-g", path], capture_output=True, text=True).stdout
    defined.update(l.split()[-1] for l in text.splitlines() if len(l.split()) >= 3)
    text = subprocess.run([nm, "-u", path], capture_output=True, text=True).stdout
    undefined.update(l.split()[-1] for l in text.splitlines() if l.strip() and not l.endswith(":"))
missing = sorted(s for s in undefined - defined - toolchain)
with open(out, "w") as f:
    f.write("/* Generated: link stubs for the platform. */\n")
    for s in missing:
        f.write(f".weak {s}\n")
    f.write("\t.section .bss.platform_stubs,\"aw\",%nobits\n\t.balign 8\n")
    for s in missing:
        f.write(f"{s}:\n\t.space 64\n")
