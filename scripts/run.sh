#!/usr/bin/env bash
# Builds the sensor and runs it in the foreground with its default store
# (/var/lib/oskel/data.db, log /var/log/oskel/log.txt). Extra arguments go to `oskel run`.
#
# When nothing listens on the collector's default address (127.0.0.1:3000), oskel-collector is
# started there first, appending every event it receives to build/collector-events.jsonl (the
# console names the file), and stopped when the sensor stops. Unless the arguments give
# --tick-ms or --config, the tick is 2 s, so an upload runs every 8 s (the service's default is
# a 60 s tick: an upload every 4 minutes).
#   OSKEL_COLLECTOR_LISTEN  HOST:PORT to check and to start the collector on (default
#                           127.0.0.1:3000); port 0 always starts one, on a free port
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target oskel oskel-collector

listen=${OSKEL_COLLECTOR_LISTEN:-127.0.0.1:3000}
host=${listen%:*}
port=${listen##*:}
args=("$@")
given() {
  local a
  for a in "${args[@]}"; do [ "$a" = "$1" ] || [[ "$a" == "$1="* ]] && return 0; done
  return 1
}

collector_pid=
events=$PWD/build/collector-events.jsonl
stop_collector() {
  [ -n "$collector_pid" ] || return 0
  kill "$collector_pid" 2>/dev/null || true
  wait "$collector_pid" 2>/dev/null || true
  echo "run: oskel-collector stopped; $(wc -l <"$events") events in $events"
}
trap stop_collector EXIT

if [ "$port" != 0 ] && (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
  echo "run: something already listens on $host:$port; the sensor posts to it"
else
  ./build/oskel-collector --listen "$host:$port" --out "$events" >build/collector.out 2>&1 &
  collector_pid=$!
  for _ in $(seq 50); do
    grep -q 'listening on' build/collector.out && break
    sleep 0.1
  done
  if ! line=$(grep 'listening on' build/collector.out); then
    echo "run: oskel-collector did not start: $(cat build/collector.out)" >&2
    collector_pid=
    exit 1
  fi
  port=${line##*:}
  echo "run: oskel-collector listens on $host:$port; the events it receives go to $events"
fi

if ! given --config && ! given --collector && [ "$host:$port" != 127.0.0.1:3000 ]; then
  args+=(--collector "http://$host:$port/api/events/add")
fi
if ! given --config && ! given --tick-ms; then
  args+=(--tick-ms 2000)
fi
./build/oskel run "${args[@]}"
