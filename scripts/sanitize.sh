#!/usr/bin/env bash
# Builds the Linux tests with a sanitizer and runs them with CTest:
#   scripts/sanitize.sh thread    ThreadSanitizer, in build-tsan
#   scripts/sanitize.sh address   AddressSanitizer with LeakSanitizer and UndefinedBehaviorSanitizer,
#                                 in build-asan
# Only the test programs and what they run (oskel, oskel-collector) are built; no benches, no
# package. The programs the tests start inherit the options below, so a finding in a child fails the
# run as well: every report goes to a file under <build>/sanitizer-logs, and the run fails when any
# is there, even if the test that met it passed.
# Exits non-zero on a failed test or any report.
#   OSKEL_SANITIZE_JOBS  build jobs (default: the number of CPUs)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
KIND=${1:-}
case "$KIND" in
  thread) BUILD=build-tsan ;;
  address) BUILD=build-asan ;;
  *)
    echo "usage: scripts/sanitize.sh thread|address" >&2
    exit 2
    ;;
esac
JOBS=${OSKEL_SANITIZE_JOBS:-$(nproc)}
SUPP=$ROOT/tests/sanitizers

echo "== sanitize ($KIND): build $BUILD"
start=$SECONDS
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKEL_SANITIZE="$KIND" \
  -DOSKEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target oskel_core_tests oskel_linux_tests
echo "== sanitize ($KIND): built in $((SECONDS - start)) s"

LOGS=$ROOT/$BUILD/sanitizer-logs
rm -rf "$LOGS"
mkdir -p "$LOGS"
run=()
if [ "$KIND" = thread ]; then
  # halt_on_error: the first race ends the program, so its test fails where the race is.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$LOGS/tsan suppressions=$SUPP/tsan.supp"
  # The TSan runtime of GCC 12 cannot map its shadow memory when mmap addresses carry more than 28
  # random bits (newer kernels allow 32): run the tests without address randomization there.
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
    run=(setarch "$(uname -m)" -R)
  fi
else
  export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 detect_stack_use_after_return=1 check_initialization_order=1 strict_init_order=1 log_path=$LOGS/asan"
  export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 log_path=$LOGS/ubsan"
fi

# Tests that cannot work under this sanitizer carry the label sanitize_<kind>_skip
# (tests/CMakeLists.txt says why, next to each).
echo "== sanitize ($KIND): ctest"
start=$SECONDS
status=0
# The portable core's tests share nothing and mostly wait, so two run at a time; the Linux tests
# watch the whole machine's processes and files, so they run one at a time, as in the plain build.
(cd "$BUILD" && "${run[@]}" ctest --output-on-failure --timeout 900 -j2 -L core \
  -LE "sanitize_${KIND}_skip") || status=$?
(cd "$BUILD" && "${run[@]}" ctest --output-on-failure --timeout 900 -L linux \
  -LE "sanitize_${KIND}_skip") || status=$?
echo "== sanitize ($KIND): tests ran in $((SECONDS - start)) s"

if [ -n "$(ls -A "$LOGS")" ]; then
  for f in "$LOGS"/*; do
    echo "== sanitize ($KIND): report $f"
    cat "$f"
  done
  echo "sanitize ($KIND): FAILED: sanitizer reports above" >&2
  exit 1
fi
if [ "$status" != 0 ]; then
  echo "sanitize ($KIND): FAILED: tests failed" >&2
  exit "$status"
fi
echo "== sanitize ($KIND): clean"
