#!/usr/bin/env python3
"""The layer check on small trees: each stray include is caught, the platform's API passes."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "check-layers")

# Files every fixture tree holds: a header of each kind the check tells apart.
TREE = {
    "sim/include/sim/bus.h": "",
    "sim/models/gem/gem.h": "",
    "platform/hooks/os_sim.h": "",
    "platform/ucos/os_priv.h": "",
    "platform/ucos/include/os.h": "",
    "platform/bsp/include/xil_io.h": "",
    "platform/xil/xemacps.h": "",
    "tests/support/fs_board.h": "",
    "lib/cal/sw/cal/kernel/CalKernel.h": "",
    "common/syslog/Syslog.h": "",
    "deps/mbedtls/include/quarn_mbedtls_config.h": "",
}

STRAY = [
    ("lib/cal/sw/cal/kernel/Bad.cpp", '#include "sim/bus.h"'),
    ("app/bad.cpp", '#include "sim/models/gem/gem.h"'),
    ("libkesh/core/bad.cpp", '#include "os_sim.h"'),
    ("network/bad.h", '#include "os_priv.h"'),
    ("datamodel/bad.cpp", '#include "../platform/ucos/os_priv.h"'),
    ("common/bad.cpp", '#include "platform/hooks/os_sim.h"'),
    ("app/bad2.cpp", '#include <sim/bus.h>'),
    ("lib/cal/sw/cal/fs/Bad.cpp", '#include "support/fs_board.h"'),
]

CLEAN = ('#include <cstdint>\n#include "os.h"\n#include "xil_io.h"\n#include "xemacps.h"\n'
         '#include "cal/kernel/CalKernel.h"\n#include "common/syslog/Syslog.h"\n#include "quarn_mbedtls_config.h"\n')


def make_tree(root, extra):
    for path, text in dict(TREE, **extra).items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text + "\n")


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_platform_api_passes(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"app/good.cpp": CLEAN, "lib/cal/sw/cal/kernel/Good.cpp": CLEAN})
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout)

    def test_each_stray_include_is_caught(self):
        for path, line in STRAY:
            with self.subTest(path=path, line=line), tempfile.TemporaryDirectory() as root:
                make_tree(root, {path: CLEAN + line})
                r = run(root)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(f"{path}:8: includes", r.stdout)

    def test_host_side_may_include_anything(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"sim/card/main.cpp": '#include "os_sim.h"', "tests/unit/x.cpp": '#include "sim/bus.h"'})
            self.assertEqual(run(root).returncode, 0)

    def test_a_root_that_is_not_the_tree_is_refused(self):
        with tempfile.TemporaryDirectory() as empty:
            for args, status, text in (([os.path.join(empty, "absent")], 2, "is not a folder"),
                                       ([empty], 2, "holds none of the system's folders"),
                                       ([empty, empty], 2, "usage: scripts/check-layers [ROOT]"),
                                       (["--help"], 0, "usage: scripts/check-layers [ROOT]")):
                with self.subTest(args=args):
                    r = subprocess.run([sys.executable, CHECK] + args, capture_output=True, text=True)
                    self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                    self.assertIn(text, r.stdout if status == 0 else r.stderr)
                    if status:
                        self.assertEqual((r.stdout, len(r.stderr.splitlines())), ("", 1), r.stderr)


if __name__ == "__main__":
    unittest.main()
