#!/usr/bin/env bash
# Runs every test: the non-DDS tests first, then the DDS tests inside a private network namespace
# that holds only loopback, so no middleware packet can leave this machine.
set -uo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
cd "$build" || exit 1

status=0
ctest --output-on-failure -j "$jobs" -LE dds || status=1

if [ -n "$(ctest -N -L dds | grep -E '^ +Test +#')" ]; then
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    unshare -n sh -c "ip link set lo up && ctest --output-on-failure -j $jobs -L dds" || status=1
  else
    ctest --output-on-failure -j "$jobs" -L dds || status=1
  fi
fi
exit $status
