#!/usr/bin/env bash
# The Windows service on a host without drive D: (where its default database and log are), under
# wine: `Oskel.exe /INSTALL --config` with a config that names neither db nor log, `sc start`,
# then, one line per check: RUNNING after 8 s; the database and the log under
# C:\ProgramData\Oskel; the replayed event stored there (`Oskel.exe status --json`, which looks
# there too); the refused connection to the collector in the log with its text; the one event log
# entry that names the fallback (wine prints ReportEventW's entries on its eventlog debug channel,
# on the stderr of `sc start`, which the service inherits); then a store that cannot be opened:
# STOPPED with exit codes 1066 (service-specific) and 1, and an error entry saying why.
#   usage: win_service_check.sh [BUILD]   (default build-win; Oskel.exe built there)
# Uses $WINEPREFIX when set (its wine processes are ended first), else a throw-away prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-win}
WINE=/usr/lib/wine/wine64
export PATH="/usr/lib/wine:$PATH"
say() { echo "== service: $*"; }
fail() {
  echo "service: FAILED: $*" >&2
  exit 1
}
[ -f "$BUILD/Oskel.exe" ] || fail "no $BUILD/Oskel.exe: build the Windows tree first"
oskel=$(cd "$BUILD" && pwd)/Oskel.exe

WORK=$(mktemp -d /tmp/oskel-service.XXXXXX)
own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="$WORK/prefix"
  own_prefix=1
fi
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  WINEDEBUG=-all timeout 60 "$WINE" "$oskel" /UNINSTALL /SILENT >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX/drive_c/ProgramData/Oskel"
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -n "$own_prefix" ]; then
  WINEDEBUG=-all timeout 300 "$WINE" wineboot -i >/dev/null 2>&1
fi
wineserver -k >/dev/null 2>&1 || true
wineserver -w
# A wine session ends, services included, a few seconds after its last program: the server is
# kept up for the whole check, so the service lives on while the script only reads its files.
wineserver -p >/dev/null 2>&1 &
rm -f "$WINEPREFIX/dosdevices/d:" "$WINEPREFIX/dosdevices/d::"
data="$WINEPREFIX/drive_c/ProgramData/Oskel"
[ ! -e "$data" ] || fail "$data exists before the service ran"

# One process event to replay, and a collector port where nothing listens.
printf '%s\n' '{"event":"ProcessCreation","ProcessId":4242,"ParentProcessId":4,"ImageFileName":"C:\\Users\\Public\\dropper.exe","CommandLine":"dropper.exe /quiet"}' \
  >"$WORK/events.jsonl"
winpath() { echo "Z:${1//\//\\}"; }
printf 'tick_ms = 200\ncollector = http://127.0.0.1:9/api/events/add\nreplay = %s\n' \
  "$(winpath "$WORK/events.jsonl")" >"$WORK/oskel.conf"

# Wine prints the service's ReportEventW entries on the eventlog debug channel, on the stderr the
# service inherits: that of the programs that start services.exe and the service.
# Every one appends to the file (a plain `2>` would let the first program's offset, which
# services.exe shares, write over what the others appended).
export WINEDEBUG=-all,+eventlog
: >"$WORK/wine-stderr.txt"
timeout 120 "$WINE" "$oskel" /INSTALL --config "$(winpath "$WORK/oskel.conf")" \
  >"$WORK/install.out" 2>>"$WORK/wine-stderr.txt" || fail "/INSTALL: $(cat "$WORK/install.out")"
tr -d '\r' <"$WORK/install.out" | grep -q '^database: C:\\ProgramData\\Oskel\\data.db' ||
  fail "/INSTALL does not name the database under ProgramData: $(cat "$WORK/install.out")"
say "/INSTALL names the database and log under C:\\ProgramData\\Oskel (no drive D:)"
# Wine's `sc start` ends with 1 even when the service starts: its state after 8 s is what counts.
timeout 60 "$WINE" sc start Oskel_Travune >/dev/null 2>>"$WORK/wine-stderr.txt" || true
sleep 8
state=$(timeout 60 "$WINE" sc query Oskel_Travune 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p')
[ "$state" = RUNNING ] || fail "the service is ${state:-not known to sc} after 8 s; log: $(cat "$data/log.txt" 2>/dev/null | head -20)"
say "RUNNING after 8 s"
[ -f "$data/data.db" ] && [ -f "$data/log.txt" ] || fail "no data.db and log.txt in $data"
# The first upload waits for the host's address (a busy machine may take a while): up to 30 s more.
for _ in $(seq 60); do
  log=$(tr -d '\r' <"$data/log.txt")
  grep -q '^Call API err: ' <<<"$log" && break
  sleep 0.5
done
grep -q 'the database is C:\\ProgramData\\Oskel\\data.db, since the default D:\\My Project' <<<"$log" ||
  fail "the log does not say why the database moved: $(head -5 <<<"$log")"
say "database and log in C:\\ProgramData\\Oskel, the log says why"
grep -q '^replayed 1 events from' <<<"$log" || fail "the log has no replay line"
grep -q '^Call API err: .*could not be established' <<<"$log" ||
  fail "the log has no refused connection with its text: $(grep -m3 'Call API' <<<"$log")"
say "the refused connection is logged: $(grep -m1 '^Call API err: ' <<<"$log")"
# Its exit code is the health (1: degraded, as a refused upload makes it): the keys count here.
status=$(timeout 60 "$WINE" "$oskel" status --json 2>/dev/null | tr -d '\r' || true)
grep -q '"database":"C:\\\\ProgramData\\\\Oskel\\\\data.db"' <<<"$status" ||
  fail "status --json looks elsewhere: $status"
grep -Eq '"(pending|complete)":[1-9]' <<<"$status" || fail "no event stored: $status"
say "the replayed event is stored there (status --json finds it)"
entries=$(grep -c 'eventlog:ReportEventW.*ProgramData' "$WORK/wine-stderr.txt" || true)
[ "$entries" = 1 ] || fail "$entries event log entries name the fallback (one expected): $(grep -m5 ReportEventW "$WORK/wine-stderr.txt")"
say "one event log entry names the fallback: $(grep -m1 -o 'ReportEventW.\{0,120\}' "$WORK/wine-stderr.txt")"
timeout 60 "$WINE" "$oskel" /UNINSTALL /SILENT >/dev/null 2>&1 || fail "/UNINSTALL"

# A store that cannot be opened (a file that is not a database): the service stops with its own
# exit code, and an error entry says why.
head -c 4096 /dev/zero | tr '\0' z >"$WORK/not.db"
printf 'db = %s\n' "$(winpath "$WORK/not.db")" >"$WORK/bad.conf"
timeout 60 "$WINE" "$oskel" /INSTALL /SILENT --config "$(winpath "$WORK/bad.conf")" \
  >/dev/null 2>>"$WORK/wine-stderr.txt" || fail "/INSTALL with bad.conf"
timeout 60 "$WINE" sc start Oskel_Travune >/dev/null 2>>"$WORK/wine-stderr.txt" || true
for _ in $(seq 40); do
  query=$(timeout 60 "$WINE" sc query Oskel_Travune 2>/dev/null | tr -d '\r')
  grep -q 'STATE *: *1 *STOPPED' <<<"$query" && break
  sleep 0.5
done
grep -q 'STATE *: *1 *STOPPED' <<<"$query" || fail "a service without a store is not stopped: $query"
grep -q 'WIN32_EXIT_CODE *: *1066' <<<"$query" && grep -q 'SERVICE_EXIT_CODE *: *1 ' <<<"$query" ||
  fail "a service without a store stopped without its exit codes: $query"
grep -q 'err:eventlog:ReportEventW L"cannot open the database Z:' "$WORK/wine-stderr.txt" ||
  fail "no error entry names the store: $(grep -m5 ReportEventW "$WORK/wine-stderr.txt")"
say "a store that cannot be opened: STOPPED, exit codes 1066/1, an error entry: $(grep -m1 -o 'ReportEventW L"cannot open.\{0,80\}' "$WORK/wine-stderr.txt")"
timeout 60 "$WINE" "$oskel" /UNINSTALL /SILENT >/dev/null 2>&1 || fail "/UNINSTALL"
say "passed"
