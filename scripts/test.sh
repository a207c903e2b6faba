#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build (unit, end-to-end and, as root, the
# kernel-source tests) with CTest; the Debian package's check (scripts/package_check.sh) and the
# README's first command (scripts/first_run_check.sh); the Linux tests again under ThreadSanitizer
# and under AddressSanitizer with UndefinedBehaviorSanitizer (scripts/sanitize.sh); then the Windows
# tree built with mingw-w64, its tests under wine, its zip and its MSI (.ci/windows.sh).
#   --quick (or OSKEL_QUICK=1)  the build and the Linux tests only: a first result in minutes
#   OSKEL_SKIP_SANITIZE=1  leaves out the sanitizer runs; OSKEL_SKIP_WINDOWS=1 the Windows build;
#   OSKEL_SKIP_SYSTEMD=1 the package under a live systemd (scripts/systemd_check.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=${OSKEL_QUICK:-0}
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) echo "test.sh: unknown argument $arg (only --quick)" >&2; exit 2 ;;
  esac
done
started=$(date +%s)
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure --timeout 600)
if [ "$quick" = 1 ]; then
  echo "== test.sh --quick: build and Linux tests passed in $(($(date +%s) - started)) s; the" \
    "package checks, the sanitizer runs and the Windows build were left out"
  exit 0
fi
bash scripts/package_check.sh
if [ "${OSKEL_SKIP_SYSTEMD:-0}" != 1 ]; then
  bash scripts/systemd_check.sh
fi
bash scripts/first_run_check.sh
if [ "${OSKEL_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh thread
  bash scripts/sanitize.sh address
fi
if [ "${OSKEL_SKIP_WINDOWS:-0}" != 1 ]; then
  bash .ci/windows.sh
fi
