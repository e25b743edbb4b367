#!/bin/sh
# Eight processes configure, five times each, a project that takes lwIP's file lists, as builds of
# one checkout configured side by side do (the CI lanes): each configure must succeed.
#   configures_side_by_side.sh ROOT SRC_DIR WORK_DIR
root=$1 src=$2 work=$3
rm -rf "$work" && mkdir -p "$work/project" || exit 1
cat >"$work/project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.16)
project(lwip_lists C)
include("$root/deps/lwip/files.cmake")
if(NOT lwipcore_SRCS)
  message(FATAL_ERROR "lwIP's file lists are empty")
endif()
END
pids=""
for i in 1 2 3 4 5 6 7 8; do
  (for round in 1 2 3 4 5; do
     cmake -S "$work/project" -B "$work/$i" -DQUARN_SRC_DIR="$src" >"$work/$i.log" 2>&1 || { cat "$work/$i.log"; exit 1; }
   done) &
  pids="$pids $!"
done
failed=0
for p in $pids; do wait "$p" || failed=$((failed + 1)); done
[ "$failed" = 0 ] || { echo "$failed of 8 side-by-side configures failed" >&2; exit 1; }
rm -rf "$work"
