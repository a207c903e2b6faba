#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build (unit, end-to-end and, as root, the
# kernel-source tests) with CTest; the Debian package's check (scripts/package_check.sh) and the
# README's first command (scripts/first_run_check.sh); the Linux tests again under ThreadSanitizer
# and under AddressSanitizer with UndefinedBehaviorSanitizer (scripts/sanitize.sh); then the Windows
# tree built with mingw-w64, its tests under wine and its zip.
#   OSKEL_SKIP_SANITIZE=1  leaves out the sanitizer runs; OSKEL_SKIP_WINDOWS=1 the Windows build
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure --timeout 600)
bash scripts/package_check.sh
bash scripts/first_run_check.sh
if [ "${OSKEL_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh thread
  bash scripts/sanitize.sh address
fi
if [ "${OSKEL_SKIP_WINDOWS:-0}" != 1 ]; then
  bash .ci/windows.sh
fi
