#!/usr/bin/env bash
# Builds the portable core and its tests for 64-bit Windows with mingw-w64 and runs the tests under
# wine64 in a fresh wine prefix. Exits non-zero when the build or any test fails.
#   OSKEL_WIN_BUILD  build folder (default build-win)
#   OSKEL_WIN_JOBS   parallel build jobs (default: the number of cores)
#   extra arguments go to the test program (e.g. --gtest_filter=Json*)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${OSKEL_WIN_BUILD:-build-win}
JOBS=${OSKEL_WIN_JOBS:-$(nproc)}
WINE=/usr/lib/wine/wine64  # the `wine` wrapper insists on wine32, which we do not need

for need in x86_64-w64-mingw32-g++-posix "$WINE" wineserver; do
  if ! command -v "$need" >/dev/null; then
    echo "windows-core: $need is missing; install the packages of scripts/deps.sh" >&2
    exit 2
  fi
done
if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
  echo "windows-core: /usr/src/googletest is missing; install the package googletest" >&2
  exit 2
fi

echo "== windows-core: configure and build ($BUILD)"
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DOSKEL_CORE_ONLY=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target oskel_core_tests

# A throw-away prefix: no state from an earlier run or from the user's own wine. Mono and Gecko
# are not wanted (no installer dialogs, a faster first start).
WINEPREFIX=$(mktemp -d /tmp/oskel-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

echo "== windows-core: wine prefix $WINEPREFIX"
timeout 300 "$WINE" wineboot -i >/dev/null 2>&1
wineserver -w

LOG="$BUILD/core-tests-wine.log"
echo "== windows-core: running the core tests under wine (full output in $LOG)"
set +e
timeout 900 "$WINE" "$BUILD/tests/oskel_core_tests.exe" "$@" >"$LOG" 2>&1
status=$?
set -e

# Windows text mode wrote \r\n line ends.
sed -i 's/\r$//' "$LOG"
# The failures with their messages, then gtest's closing summary.
grep -E -B1 -A12 '^[^ ]+:[0-9]+: Failure$' "$LOG" | head -300 || true
if grep -q '^\[==========\] .* ran\.' "$LOG"; then
  sed -n '/^\[==========\] .* ran\./,$p' "$LOG"
else
  # No summary: the program ended early. Show the test it was in and what wine said; resolve the
  # backtrace's addresses with x86_64-w64-mingw32-addr2line -f -C -e <the .exe> <address>.
  last_run=$(grep -n '^\[ RUN ' "$LOG" | tail -n 1 | cut -d: -f1)
  sed -n "${last_run:-1},+30p" "$LOG"
fi
# A crash under wine can end with exit status 0 (winedbg prints a backtrace and ends the
# program): only a closing summary without failures counts as a pass.
if [ "$status" -eq 124 ]; then
  echo "windows-core: the core tests did not finish within 15 minutes" >&2
elif ! grep -q '^\[==========\] .* ran\.' "$LOG"; then
  echo "windows-core: the core tests ended before their summary (a crash?); see $LOG" >&2
  status=3
elif [ "$status" -ne 0 ] || grep -q '^\[  FAILED  \]' "$LOG"; then
  echo "windows-core: core tests under wine FAILED" >&2
  [ "$status" -ne 0 ] || status=1
else
  echo "windows-core: core tests under wine passed"
fi
exit "$status"
