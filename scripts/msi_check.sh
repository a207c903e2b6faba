#!/usr/bin/env bash
# Builds the Windows installer (packaging/windows/oskel.wxs) with wixl from the mingw build's
# Oskel.exe, and checks it under wine in a throw-away prefix: `msiexec /i` installs the files and
# registers and starts the service Oskel_Travune (`sc query`); an upgrade to the same files as a
# newer version keeps the edited config and the database and leaves one product registered;
# `msiexec /x` removes the service, the files and both folders. One line per check; what wine
# cannot show is said as NOT CHECKED with the reason, never passed silently.
#   usage: msi_check.sh [BUILD]   (default build-win, configured and built by .ci/windows.sh)
# The MSI is written to BUILD/packages/Oskel-VERSION-win64.msi.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-win}
WINE=/usr/lib/wine/wine64
export PATH="/usr/lib/wine:$PATH"
say() { echo "== msi: $*"; }
fail() {
  echo "msi: FAILED: $*" >&2
  exit 1
}
for tool in wixl msibuild msiinfo "$WINE" wineserver; do
  command -v "$tool" >/dev/null || fail "$tool is missing: install the packages of scripts/deps.sh"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
[ -f "$BUILD/Oskel.exe" ] || fail "no $BUILD/Oskel.exe: build the Windows tree first"

WORK=$(mktemp -d /tmp/oskel-msi.XXXXXX)
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Builds the MSI of version $1 into $2. wixl writes no RemoveFile rows, no NeverOverwrite and no
# choice of where RemoveExistingProducts runs; msibuild adds them (see oskel.wxs for why).
build_msi() {
  wixl -a x64 -D Version="$1" -D Exe="$BUILD/Oskel.exe" -D Conf="$BUILD/zip/oskel.conf" \
    -D Readme="$BUILD/zip/README.txt" -o "$2" packaging/windows/oskel.wxs
  msibuild "$2" \
    -q "UPDATE Component SET Attributes = 384 WHERE Component = 'Config'" \
    -q "UPDATE InstallExecuteSequence SET Sequence = 6700 WHERE Action = 'RemoveExistingProducts'" \
    -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('Database', 'Config', 'data.db*', 'DATADIR', 2)" \
    -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('Log', 'Config', 'log.txt*', 'DATADIR', 2)" \
    -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('DatabaseFile', 'Config', 'data.db', 'DATADIR', 2)" \
    -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('LogFile', 'Config', 'log.txt', 'DATADIR', 2)" \
    -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('LockFile', 'Config', 'data.db-lock', 'DATADIR', 2)" \
    -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('StatusFile', 'Config', 'data.db-status', 'DATADIR', 2)" \
    -q "INSERT INTO RemoveFile (FileKey, Component_, DirProperty, InstallMode) VALUES ('DataDir', 'Config', 'DATADIR', 2)"
}
mkdir -p "$BUILD/packages"
msi="$BUILD/packages/Oskel-$version-win64.msi"
build_msi "$version" "$msi"
IFS=. read -r major minor patch <<<"$version"
newer_version="$major.$minor.$((patch + 1))"
build_msi "$newer_version" "$WORK/Oskel-newer.msi"
msiinfo export "$msi" ServiceInstall | grep -q $'^Service\tOskel_Travune\tTravune\t16\t2\t' ||
  fail "$msi: no own-process, automatic ServiceInstall row for Oskel_Travune"
say "built $msi (and $newer_version for the upgrade check)"

say "wine prefix $WINEPREFIX"
timeout 300 "$WINE" wineboot -i >/dev/null 2>&1
wineserver -w
drive="$WINEPREFIX/drive_c"
program="$drive/Program Files/Oskel"
data="$drive/ProgramData/Oskel"

msiexec() {
  local log="$WORK/msiexec-$1.log"
  timeout 300 "$WINE" msiexec "${@:2}" /qn /l*v "Z:${log//\//\\}" >/dev/null 2>&1 || {
    tail -40 "$log" 2>/dev/null | tr -d '\r'
    fail "msiexec ${*:2}"
  }
}
# `sc query`'s STATE line: RUNNING, STOPPED, ... or "absent" (error 1060).
service_state() {
  local out
  out=$(timeout 60 "$WINE" sc query Oskel_Travune 2>&1 | tr -d '\r' || true)
  if grep -q 'STATE' <<<"$out"; then
    sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' <<<"$out"
  elif grep -q '1060' <<<"$out" || ! timeout 60 "$WINE" reg query \
    'HKLM\System\CurrentControlSet\Services\Oskel_Travune' >/dev/null 2>&1; then
    # Windows' sc prints error 1060; wine's prints nothing for a service that does not exist,
    # so the service's registry key, which the service manager keeps, tells instead.
    echo absent
  else
    echo "unknown ($out)"
  fi
}
wait_state() {
  for _ in $(seq 100); do [ "$(service_state)" = "$1" ] && return 0; sleep 0.2; done
  return 1
}
products() {
  timeout 60 "$WINE" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | grep -c 'DisplayName.*REG_SZ.*Oskel$' || true
}

# 1. Install.
msiexec install /i "Z:${msi//\//\\}"
for f in "$program/Oskel.exe" "$program/README.txt" "$data/oskel.conf"; do
  [ -f "$f" ] || fail "after msiexec /i there is no ${f#$drive/}"
done
say "PASS msiexec /i: Program Files\\Oskel\\Oskel.exe, README.txt, ProgramData\\Oskel\\oskel.conf"
wait_state RUNNING || fail "sc query Oskel_Travune after the install: $(service_state)"
image=$(timeout 60 "$WINE" reg query 'HKLM\System\CurrentControlSet\Services\Oskel_Travune' /v ImagePath |
  tr -d '\r' | sed -n 's/.*REG_[A-Z_]*SZ *//p')
[[ "$image" == *'Oskel.exe'*'--config'*'ProgramData\Oskel\oskel.conf'* ]] ||
  fail "the service's ImagePath is $image"
say "PASS sc query Oskel_Travune: RUNNING; ImagePath $image"
for _ in $(seq 150); do [ -f "$data/data.db" ] && break; sleep 0.2; done
[ -f "$data/data.db" ] || fail "the running service made no ProgramData\\Oskel\\data.db within 30 s"
say "PASS the service made its database ProgramData\\Oskel\\data.db"

# 2. Upgrade: the edited config and the database stay.
printf '# edited before the upgrade\r\n' >>"$data/oskel.conf"
conf_sum=$(sha256sum <"$data/oskel.conf")
msiexec upgrade /i "Z:${WORK//\//\\}\\Oskel-newer.msi"
[ "$(sha256sum <"$data/oskel.conf")" = "$conf_sum" ] || fail "the upgrade changed the edited oskel.conf"
[ -f "$data/data.db" ] || fail "the upgrade removed ProgramData\\Oskel\\data.db"
[ -f "$program/Oskel.exe" ] || fail "no Oskel.exe after the upgrade"
[ "$(products)" = 1 ] || fail "$(products) Oskel products registered after the upgrade (want 1)"
grep -q "$newer_version" <(timeout 60 "$WINE" reg query \
  'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r') ||
  fail "no product of version $newer_version registered after the upgrade"
say "PASS upgrade to $newer_version: one product registered, the edited config and the database kept"
if wait_state RUNNING; then
  say "PASS sc query Oskel_Travune after the upgrade: RUNNING"
else
  fail "sc query Oskel_Travune after the upgrade: $(service_state)"
fi

# 3. Uninstall: nothing stays.
msiexec uninstall /x "Z:${WORK//\//\\}\\Oskel-newer.msi"
wait_state absent || fail "sc query Oskel_Travune after msiexec /x: $(service_state) (want no such service)"
left=$(find "$program" "$data" 2>/dev/null || true)
[ -z "$left" ] || fail "msiexec /x left: $left"
[ "$(products)" = 0 ] || fail "an Oskel product is still registered after msiexec /x"
say "PASS msiexec /x: the service deleted, no file or folder left, no product registered"
