#!/usr/bin/env bash
# Checks the README's first command as a new user meets it: `bash scripts/run.sh` on a terminal
# (made with `script`) starts oskel-collector on a free port, the sensor's console names the
# collector's file and prints a status line per upload tick, events (a few /bin/true runs, seen by
# the process source) arrive in that file within two upload ticks of being made, and Ctrl+C
# stops the sensor and the collector. The sensor uses a throw-away database and log here.
# Needs root for the kernel's process source; says why and passes without it.
#   OSKEL_BUILD  the Linux build folder that run.sh builds (fixed: build)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "first run: SKIPPED: the process source needs root"
  exit 0
fi
TICK_MS=500  # an upload every 2 s
WORK=$(mktemp -d /tmp/oskel-first-run.XXXXXX)
mkfifo "$WORK/keys"
run_pid=
cleanup() {
  [ -z "$run_pid" ] || kill "$run_pid" 2>/dev/null || true
  exec 7>&- 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "first run: FAILED: $*" >&2
  sed 's/^/  console: /' "$WORK/console" >&2
  exit 1
}

OSKEL_COLLECTOR_LISTEN=127.0.0.1:0 script -qfec \
  "bash scripts/run.sh --db $WORK/data.db --log $WORK/log.txt --tick-ms $TICK_MS" \
  "$WORK/console" <"$WORK/keys" >/dev/null 2>&1 &
run_pid=$!
exec 7>"$WORK/keys"  # the terminal's keyboard

wait_for() {  # PATTERN SECONDS: true once the console shows PATTERN
  for _ in $(seq $(($2 * 10))); do
    grep -qa -- "$1" "$WORK/console" && return 0
    sleep 0.1
  done
  return 1
}
wait_for 'oskel: running' 300 || fail "the sensor did not start"
if grep -qa 'process source: ' "$WORK/console"; then
  echo "first run: SKIPPED: $(grep -a 'process source: ' "$WORK/console" | head -n 1 | tr -d '\r')"
  exit 0
fi
events=$(sed -n 's/^run: oskel-collector listens on \([0-9.:]*\); the events it receives go to \(.*\)\r$/\2/p' \
  "$WORK/console")
address=$(sed -n 's/^run: oskel-collector listens on \([0-9.:]*\);.*$/\1/p' "$WORK/console")
[ -n "$events" ] || fail "the console does not name the collector's file"
before=$(wc -l <"$events" 2>/dev/null || echo 0)
lines_before=$(grep -ca 'since the last line' "$WORK/console" || true)

marker=oskel-first-run-$$
for _ in 1 2 3; do /bin/true "$marker"; done
# Within two upload ticks the file has the events and a status line says they were delivered.
deadline=$((SECONDS + 2 * 4 * TICK_MS / 1000 + 2))
until grep -q "$marker" "$events" 2>/dev/null; do
  [ "$SECONDS" -le "$deadline" ] || fail "no event of /bin/true $marker reached $events within two upload ticks"
  sleep 0.1
done
wait_for '[1-9][0-9]* delivered' 5 || fail "no status line says that events were delivered"
ticks=$(( $(grep -ca 'since the last line' "$WORK/console") - lines_before ))
echo "first run: $(( $(wc -l <"$events") - before )) events reached $events; status lines meanwhile: $ticks"
grep -a 'since the last line' "$WORK/console" | tail -n 1 | tr -d '\r' | sed 's/^/first run: /'

printf '\003' >&7  # Ctrl+C
for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$run_pid" 2>/dev/null && fail "Ctrl+C did not stop run.sh within 10 s"
run_pid=
grep -qa 'oskel: stopped' "$WORK/console" || fail "the sensor did not say it stopped"
grep -qa 'run: oskel-collector stopped' "$WORK/console" || fail "run.sh did not stop the collector"
if (exec 3<>"/dev/tcp/${address%:*}/${address##*:}") 2>/dev/null; then
  fail "something still listens on $address"
fi
echo "first run: passed (collector started and stopped, events delivered within two upload ticks)"
