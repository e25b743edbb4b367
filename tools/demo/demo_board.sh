#!/usr/bin/env bash
# Makes the demo board directory: the demo identity in the control EEPROM, a configured design in
# the programmable logic's identification block, both flash volumes, and the demo boot set in flash0.
# Leaves files that are already there.
#   tools/demo/demo_board.sh DIR FSIMAGE
set -euo pipefail
dir=$1
fsimage=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
[ -f "$dir/ctrl_eeprom.bin" ] || /usr/bin/python3 "$here/../eeprom/eeprom_image.py" "$here/../eeprom/demo.json" "$dir/ctrl_eeprom.bin"
# Identification format 3: a build number and its date.
[ -f "$dir/design-id" ] || echo "0x5403 0x00010203 1766707200 0 0" > "$dir/design-id"
[ -f "$dir/qspi1.img" ] || "$fsimage" "$dir" flash1 create >/dev/null
[ -f "$dir/qspi0.img" ] || "$here/boot_set.sh" "$dir" "$fsimage"
