#!/usr/bin/python3
"""Writes the built-in version manifest as a C++ source: the JSON text in its positional form,
LZMA-alone compressed (Debian's lzma_alone) with its real size in the header.

    version_manifest.py OUT.cpp REVISION
"""
import os
import subprocess
import sys
import tempfile

out, revision = sys.argv[1], sys.argv[2]
if len(revision) != 40 or any(c not in "0123456789abcdef" for c in revision):
    revision = "0" * 40
entries = [("1.1.1", 400080308, [], "Schema Version"), ("QuarnSerial", 410100001, [1], "Firmware Name"),
           ("5.28.6", 410100002, [1], "Firmware Version"), ("101", 410100020, [], "Slot Assignment"),
           ("901", 410100021, [], "Base Group"), (revision, 410100051, [], "Firmware sha")]
items = ",".join('["%s",%d,[%s],"%s"]' % (v, c, ",".join(map(str, g)), n) for v, c, g, n in entries)
text = '[[["Manifest","Dynamic",[%s]]]]' % items
assert len(text) == 304, len(text)
with tempfile.TemporaryDirectory() as tmp:
    plain, packed = os.path.join(tmp, "m.json"), os.path.join(tmp, "m.lzma")
    with open(plain, "w") as f:
        f.write(text)
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "image", "lzma_sized.py")
    subprocess.run([sys.executable, tool, plain, packed], check=True)
    data = open(packed, "rb").read()
rows = ",\n".join("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) for i in range(0, len(data), 16))
with open(out, "w") as f:
    f.write('// Generated at build time: the built-in version manifest, LZMA-alone.\n'
            '#include "product_info.h"\n\nnamespace quarn {\n\n'
            'const unsigned char kVersionManifest[] = {\n%s};\n'
            'const unsigned kVersionManifestSize = sizeof kVersionManifest;\n'
            'const char kSourceRevision[] = "%s";\n\n}  // namespace quarn\n' % (rows, revision))
