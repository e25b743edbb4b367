#!/usr/bin/env bash
# Puts a demo boot set into a board directory's flash0: a firmware image (compressed and encrypted
# with the keystore's default key) at 0x00100000 with its companion, and a bitstream for the
# programmable logic. Unsigned: outside the enforced mode the card boots it with a warning. The plain
# payloads stay in BOARD_DIR/payload/, for sha256sum beside the card's report of what it loaded.
#   tools/demo/boot_set.sh BOARD_DIR FSIMAGE
set -euo pipefail
board=$1
fsimage=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import os, sys, struct, random
work = sys.argv[1]
rng = random.Random(2026)
# The firmware: an ARM branch-to-self at its entry, then data.
fw = struct.pack("<I", 0xEAFFFFFE) + b"demo firmware\0" + bytes(rng.getrandbits(8) for _ in range(200000))
open(os.path.join(work, "app.bin"), "wb").write(fw)
# A bitstream: the sync word (in the order the configuration port reads words), then words for the fabric.
bit = struct.pack("<I", 0xAA995566) + bytes(rng.getrandbits(8) for _ in range(65532))
open(os.path.join(work, "fabric.bit"), "wb").write(bit)
PY

key=$(printf '5c%.0s' $(seq 32))  # the keystore's default symmetric key
/usr/bin/python3 "$here/../image/image_set.py" --out "$work/set" --version 1.0 --enckey default:0 --key "$key" \
  --component "name=app.bin,type=bin,file=$work/app.bin,address=0x00100000,encryption=aes-cbc,vecc=on" \
  --component "name=fabric.bit,type=bit,file=$work/fabric.bit,compression=none" >/dev/null

mkdir -p "$board/payload"
cp "$work/app.bin" "$work/fabric.bit" "$board/payload/"
[ -f "$board/qspi0.img" ] || "$fsimage" "$board" flash0 create >/dev/null
(cd "$work/set" && find . -type f | sed 's|^\./||') | while read -r f; do
  "$fsimage" "$board" flash0 put "$work/set/$f" "/$f" >/dev/null
done
