#!/usr/bin/env bash
# Builds the Windows tree (Oskel.exe and both test programs) with mingw-w64, packs the zip
# (CPack ZIP: Oskel.exe, a sample oskel.conf, README.txt), builds and checks the MSI
# (scripts/msi_check.sh) and runs the tests under wine64 in a fresh wine prefix: the portable
# core's tests, then the Windows layers and the service host, whose end-to-end test posts to
# oskel-collector from the Linux build on 127.0.0.1.
# Then scripts/win_service_check.sh starts the service with `sc` in that prefix, which has no
# drive D: (the defaults' drive), and checks that it runs with its files under ProgramData.
# Exits non-zero when the build, the zip, the MSI or any test or check fails.
#   OSKEL_WIN_BUILD     build folder (default build-win)
#   OSKEL_WIN_JOBS      parallel build jobs (default: the number of cores)
#   OSKEL_NATIVE_BUILD  the Linux build folder holding oskel-collector (default build); without
#                       it the end-to-end test uses a listener of its own
#   OSKEL_GTEST_FILTER  a --gtest_filter for both test programs (e.g. 'Json*:OskelService*')
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${OSKEL_WIN_BUILD:-build-win}
JOBS=${OSKEL_WIN_JOBS:-$(nproc)}
NATIVE=${OSKEL_NATIVE_BUILD:-build}
WINE=/usr/lib/wine/wine64  # the `wine` wrapper insists on wine32, which we do not need
export PATH="/usr/lib/wine:$PATH"

for need in x86_64-w64-mingw32-g++-posix "$WINE" wineserver; do
  if ! command -v "$need" >/dev/null; then
    echo "windows: $need is missing; install the packages of scripts/deps.sh" >&2
    exit 2
  fi
done
if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
  echo "windows: /usr/src/googletest is missing; install the package googletest" >&2
  exit 2
fi

echo "== windows: configure and build ($BUILD)"
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DOSKEL_CORE_ONLY=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target oskel oskel_core_tests oskel_windows_tests

echo "== windows: zip (cpack -G ZIP)"
(cd "$BUILD" && cpack -G ZIP >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
zip="$BUILD/packages/Oskel-$version-win64.zip"
listing=$(cmake -E tar tf "$zip" | sort)
expected=$(printf "Oskel-$version-win64/%s\n" Oskel.exe README.txt oskel.conf | sort)
if [ "$listing" != "$expected" ]; then
  echo "windows: $zip holds" $listing "instead of" $expected >&2
  exit 1
fi
echo "== windows: $zip: Oskel.exe, README.txt, oskel.conf"

# The MSI, built with wixl and installed, upgraded and removed under wine in a prefix of its own.
bash scripts/msi_check.sh "$BUILD"

# A throw-away prefix: no state from an earlier run or from the user's own wine. Mono and Gecko
# are not wanted (no installer dialogs, a faster first start).
WINEPREFIX=$(mktemp -d /tmp/oskel-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
COLLECTOR_PID=
cleanup() {
  [ -z "$COLLECTOR_PID" ] || kill "$COLLECTOR_PID" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

echo "== windows: wine prefix $WINEPREFIX"
timeout 300 "$WINE" wineboot -i >/dev/null 2>&1
wineserver -w
# Many Windows machines have no drive D:, where the service's defaults are; wine may map one (a
# CD-ROM mount): the tests run without it.
rm -f "$WINEPREFIX/dosdevices/d:" "$WINEPREFIX/dosdevices/d::"

# oskel-collector for the service's end-to-end test; the test reads its --out file through
# wine's Z: drive.
if [ -x "$NATIVE/oskel-collector" ]; then
  out="$WINEPREFIX/collector-events.jsonl"
  "$NATIVE/oskel-collector" --listen 127.0.0.1:0 --out "$out" >"$WINEPREFIX/collector.out" 2>&1 &
  COLLECTOR_PID=$!
  for _ in $(seq 50); do
    grep -q 'listening on' "$WINEPREFIX/collector.out" && break
    sleep 0.1
  done
  port=$(sed -n 's/^oskel-collector: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' \
    "$WINEPREFIX/collector.out")
  if [ -z "$port" ]; then
    echo "windows: oskel-collector did not start: $(cat "$WINEPREFIX/collector.out")" >&2
    exit 1
  fi
  export OSKEL_COLLECTOR_URL="http://127.0.0.1:$port/api/events/add"
  export OSKEL_COLLECTOR_OUT="Z:${out//\//\\}"
  echo "== windows: oskel-collector on 127.0.0.1:$port"
else
  echo "== windows: no $NATIVE/oskel-collector (build the Linux tree first); the service test" \
    "posts to a listener of its own"
fi

# Runs one test program (path relative to $BUILD) under wine; 0 when its summary shows no failure.
run_tests() {
  local exe=$1 log="$BUILD/$(basename "$1" .exe)-wine.log" status
  echo "== windows: running $exe under wine (full output in $log)"
  set +e
  timeout 1200 "$WINE" "$BUILD/$exe" ${OSKEL_GTEST_FILTER:+--gtest_filter="$OSKEL_GTEST_FILTER"} \
    >"$log" 2>&1
  status=$?
  set -e
  # Windows text mode wrote \r\n line ends.
  sed -i 's/\r$//' "$log"
  # The failures with their messages, then gtest's closing summary.
  grep -E -B1 -A12 '^[^ ]+:[0-9]+: Failure$' "$log" | head -300 || true
  if grep -q '^\[==========\] .* ran\.' "$log"; then
    sed -n '/^\[==========\] .* ran\./,$p' "$log"
  else
    # No summary: the program ended early. Show the test it was in and what wine said; resolve the
    # backtrace's addresses with x86_64-w64-mingw32-addr2line -f -C -e <the .exe> <address>.
    local last_run
    last_run=$(grep -n '^\[ RUN ' "$log" | tail -n 1 | cut -d: -f1)
    sed -n "${last_run:-1},+30p" "$log"
  fi
  # A crash under wine can end with exit status 0 (winedbg prints a backtrace and ends the
  # program): only a closing summary without failures counts as a pass.
  if [ "$status" -eq 124 ]; then
    echo "windows: $exe did not finish within 20 minutes" >&2
  elif ! grep -q '^\[==========\] .* ran\.' "$log"; then
    echo "windows: $exe ended before its summary (a crash?); see $log" >&2
    status=3
  elif [ "$status" -ne 0 ] || grep -q '^\[  FAILED  \]' "$log"; then
    echo "windows: $exe under wine FAILED" >&2
    [ "$status" -ne 0 ] || status=1
  else
    echo "windows: $exe under wine passed"
  fi
  return "$status"
}

result=0
run_tests tests/oskel_core_tests.exe || result=$?
run_tests oskel_windows_tests.exe || result=$?
# The service as `sc` starts it on a host without drive D:, in this prefix (about 20 s).
bash scripts/win_service_check.sh "$BUILD" || result=$?
exit "$result"
