#!/usr/bin/env bash
# avahi-browse against the link of IFNAME: a D-Bus system bus and an avahi-daemon of this network
# namespace's own (in a fresh folder), then resolving browses for the service type until one resolves.
#   avahi_browse.sh IFNAME TYPE SECONDS
set -u
ifname=$1 type=$2 seconds=$3
dir=$(mktemp -d)
trap 'kill $avahi 2>/dev/null; kill $(cat "$dir/dbus.pid") 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
printf '[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=%s\nenable-dbus=yes\n[publish]\ndisable-publishing=yes\n' \
  "$ifname" > "$dir/avahi.conf"
dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid > "$dir/dbus.pid"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
# The daemon keeps its pid file and socket in /run/avahi-daemon: a private one, so that daemons of
# tests run side by side do not take each other for a daemon already running.
mkdir -p /run/avahi-daemon
unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /run/avahi-daemon &&
  exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$1"' sh "$dir/avahi.conf" \
  > "$dir/avahi.log" 2>&1 &
avahi=$!
# Until a service resolves (the card may still be taking its address) or the time is up.
for ((i = 0; i < seconds; ++i)); do
  sleep 1
  out=$(timeout 10 avahi-browse -r -t -p "$type" 2>&1)
  case "$out" in *"="*) break ;; esac
done
printf '%s\n' "$out"
