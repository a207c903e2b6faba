#!/usr/bin/env bash
# Builds the sensor and runs it in the foreground with its default store
# (/var/lib/oskel/data.db, log /var/log/oskel/log.txt). Extra arguments go to `oskel run`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target oskel oskel-collector
exec ./build/oskel run "$@"
