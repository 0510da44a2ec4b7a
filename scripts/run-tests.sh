#!/usr/bin/env bash
# Runs every test: the non-DDS tests first, then the DDS tests inside a private network namespace
# that holds only loopback, so no middleware packet can leave this machine.
set -uo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
cd "$build" || exit 1

status=0
ctest --output-on-failure -j "$jobs" -LE 'dds|x11' || status=1

if [ -n "$(ctest -N -L dds | grep -E '^ +Test +#')" ]; then
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    unshare -n sh -c "ip link set lo up && ctest --output-on-failure -j $jobs -L dds" || status=1
  else
    ctest --output-on-failure -j "$jobs" -L dds || status=1
  fi
fi

# x11: tests that open windows or Qt's xcb platform run on one private Xvfb (local socket only),
# started here and stopped by its own pid. -noreset: otherwise the server resets whenever its last
# client leaves, and refuses a client that connects meanwhile (a test that ends GLFW and starts it
# again, or the next test).
if [ -n "$(ctest -N -L x11 | grep -E '^ +Test +#')" ]; then
  if command -v Xvfb >/dev/null; then
    display_file=$(mktemp)
    Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$display_file" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do
      [ -s "$display_file" ] && break
      sleep 0.1
    done
    if [ -s "$display_file" ]; then
      DISPLAY=":$(head -n 1 "$display_file")" QT_QPA_PLATFORM=xcb QSG_RENDER_LOOP=basic \
        ctest --output-on-failure -j "$jobs" -L x11 || status=1
    else
      echo "run-tests: Xvfb did not start; the x11 tests were not run" >&2
      status=1
    fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    rm -f "$display_file"
  else
    echo "run-tests: Xvfb is missing (scripts/install-deps.sh installs it); the x11 tests were not run" >&2
    status=1
  fi
fi
exit $status
