"""The benchmarks' command lines: usage and status 2 for a missing or bad argument, 0 for --help."""
import subprocess
import sys

upload_bench, netboot_bench, build = sys.argv[1:4]
cases = [
    ([upload_bench, "abc"], 2, "usage: upload_bench [MiB]"),
    ([upload_bench, "0"], 2, "usage: upload_bench [MiB]"),
    ([upload_bench, "3", "4"], 2, "usage: upload_bench [MiB]"),
    ([upload_bench, "--help"], 0, "usage: upload_bench [MiB]"),
    ([netboot_bench], 2, "usage: bench/netboot/netboot_bench.sh BUILD_DIR [MiB]"),
    ([netboot_bench, build, "many"], 2, "usage: bench/netboot/netboot_bench.sh BUILD_DIR [MiB]"),
    ([netboot_bench, "/nonexistent"], 2, "netboot_bench: /nonexistent holds no card program (sim/card/card)"),
    ([netboot_bench, "--help"], 0, "usage: bench/netboot/netboot_bench.sh BUILD_DIR [MiB]"),
]
failures = []
for args, status, text in cases:
    r = subprocess.run(args, capture_output=True, text=True, timeout=30)
    out = r.stdout if status == 0 else r.stderr
    if r.returncode != status or text not in out or (status and r.stdout):
        failures.append(f"{args[1:]}: {r.returncode} {r.stdout!r} {r.stderr!r}")
if failures:
    print("\n".join(failures))
    sys.exit(1)
