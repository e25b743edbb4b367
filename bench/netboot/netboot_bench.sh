#!/usr/bin/env bash
# Network boot time of a set on the production-test road: the card (board time on the wall clock, its
# Ethernet on a TAP device) boots a set of SIZE MiB from the project's boot server, against
# openssl s_client receiving the same bytes over TLS from a Python ssl server on the same machine.
# Needs root; runs in a network namespace of its own.
#   bench/netboot/netboot_bench.sh BUILD_DIR [MiB]     (default 16)
set -euo pipefail
usage="usage: bench/netboot/netboot_bench.sh BUILD_DIR [MiB]   (MiB: a whole number of 1 or more; default 16)"
case "${1:-}" in --help | -h) echo "$usage"; exit 0 ;; esac
if (($# < 1 || $# > 2)) || ! [[ ${2:-16} =~ ^[1-9][0-9]{0,3}$ ]]; then echo "$usage" >&2; exit 2; fi
[ -x "$1/sim/card/card" ] || { echo "netboot_bench: $1 holds no card program (sim/card/card)" >&2; exit 2; }
build=$(cd "$1" && pwd)
mib=${2:-16}
root=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "netboot_bench: needs root (a network namespace and a TAP device)" >&2; exit 2; }
if [ -z "${NETBOOT_BENCH_NS:-}" ]; then
  exec env NETBOOT_BENCH_NS=1 unshare -n "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
py=/usr/bin/python3
fsimage=$build/tools/fsimage/fsimage

head -c $((mib << 20)) /dev/urandom > "$work/fw.bin"
printf '\xfe\xff\xff\xea' | dd of="$work/fw.bin" conv=notrunc status=none
$py "$root/tools/image/image_set.py" --out "$work/set" --version 1.0 \
  --component "name=app.bin,type=bin,file=$work/fw.bin,address=0x00100000,compression=none" >/dev/null
board=$work/board
"$fsimage" "$board" flash0 create >/dev/null
"$fsimage" "$board" flash1 create >/dev/null
$py "$root/tools/eeprom/eeprom_image.py" "$root/tools/eeprom/demo.json" "$board/ctrl_eeprom.bin"
echo mio46=0 > "$board/straps"

"$build/sim/card/card" --board "$board" --real-time --tap qnb0 --boots 1 > "$work/card.log" 2>&1 &
card=$!
for _ in $(seq 100); do ip link show qnb0 >/dev/null 2>&1 && break; sleep 0.1; done
ip link set dev qnb0 up
ip addr add 169.254.203.1/16 brd + dev qnb0
$py "$root/tools/bootserver/quarn_bootserver.py" "$work/set" --beacon-to 169.254.255.255 --bind 169.254.203.1 \
  --port 40020 > "$work/server.log" 2>&1 &
wait $card || true
grep -q "handoff to 0x00100000" "$work/card.log" || { echo "netboot_bench: the card did not boot"; tail -20 "$work/card.log"; exit 1; }
card_s=$(sed -n 's/^served [0-9]* bytes in \([0-9.]*\) s$/\1/p' "$work/server.log")

# The same bytes from a Python ssl server to openssl s_client, Linux to Linux.
cd "$work"
$py -c "import sys;sys.path.insert(0,'$root/tools/bootserver');import quarn_bootserver as q;q.null_identity('.')"
$py - <<PY &
import socket, ssl
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
ctx.load_cert_chain("null.crt", "null.key")
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 40021))
s.listen(1)
c, _ = s.accept()
with ctx.wrap_socket(c, server_side=True) as t:
    t.sendall(open("set/app.bin", "rb").read())
PY
sleep 1
start=$(date +%s.%N)
(openssl s_client -connect 127.0.0.1:40021 -quiet < /dev/null 2>/dev/null || true) | head -c $((mib << 20)) | wc -c > got.txt
end=$(date +%s.%N)
linux_s=$(echo "$end - $start" | bc)
[ "$(cat got.txt)" = $((mib << 20)) ] || { echo "netboot_bench: s_client received $(cat got.txt) bytes"; exit 1; }
printf 'network boot of %d MiB: card %.2f s (%.1f MiB/s), openssl s_client %.2f s (%.1f MiB/s), ratio %.1f\n' \
  "$mib" "$card_s" "$(echo "$mib / $card_s" | bc -l)" "$linux_s" "$(echo "$mib / $linux_s" | bc -l)" \
  "$(echo "$card_s / $linux_s" | bc -l)"
