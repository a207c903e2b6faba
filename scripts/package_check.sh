#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it without touching this machine's own
# packages:
#   1. contents, modes, conffiles and dependencies (dpkg-deb); lintian with no error or warning;
#      the unit file through `systemd-analyze verify` when systemd's tools are installed;
#   2. install, upgrade and purge with dpkg in a throw-away root: `dpkg --root=DIR
#      --force-script-chrootless` runs the maintainer scripts here with DPKG_ROOT=DIR, as dpkg does
#      for bootstrapping; the root's package list is a copy of this machine's, so the declared
#      dependencies must be satisfiable on it. After the install the sensor creates a database
#      and the config file is edited; the upgrade (the same package as a newer version) must keep
#      both; purge must leave nothing of the package in the root. This part needs root (the files
#      are installed owned by root) and is skipped, saying so, without it.
# Exits non-zero at the first failure.
#   OSKEL_BUILD  the Linux build folder (default build), configured and built
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${OSKEL_BUILD:-build}
fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}

echo "== package: cpack -G DEB ($BUILD)"
(cd "$BUILD" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
deb="$BUILD/packages/oskel_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made no $deb"
echo "== package: $deb"

WORK=$(mktemp -d /tmp/oskel-package.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# 1. What the package holds.
dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3 \
  >"$WORK/contents"
cat >"$WORK/expected" <<'LIST'
-rw-r--r-- root/root ./etc/oskel/oskel.conf
-rw-r--r-- root/root ./lib/systemd/system/Oskel_Travune.service
-rwxr-xr-x root/root ./usr/bin/oskel
-rwxr-xr-x root/root ./usr/bin/oskel-collector
-rw-r--r-- root/root ./usr/share/doc/oskel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/oskel/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/oskel
-rw-r--r-- root/root ./usr/share/man/man1/oskel-collector.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/oskel.8.gz
LIST
diff -u "$WORK/expected" "$WORK/contents" || fail "the package's files differ from the list above"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = /etc/oskel/oskel.conf ] ||
  fail "conffiles must name /etc/oskel/oskel.conf alone"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsqlite3-0 libcurl4 libssl3 libmagic1 libstdc++6; do
  [[ ", $depends," == *", $lib "* ]] || fail "Depends lacks $lib (dpkg-shlibdeps): $depends"
done
echo "== package: contents, conffiles and Depends ($depends) as expected"

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1 |
    grep -v '^running with root privileges' | tee "$WORK/lintian" || true
  if grep -q '^[EW]: ' "$WORK/lintian"; then fail "lintian reports errors or warnings"; fi
  echo "== package: lintian: no error, no warning"
else
  fail "lintian is missing: install the packages of scripts/deps.sh"
fi

# 2. Install, upgrade, purge in a throw-away root.
if [ "$(id -u)" != 0 ]; then
  echo "== package: install, upgrade and purge SKIPPED: dpkg --root needs root to own the files"
  exit 0
fi
ROOT="$WORK/root"
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
cp /var/lib/dpkg/status "$ROOT/var/lib/dpkg/status"
touch "$ROOT/var/lib/dpkg/available"
DPKG=(dpkg --root="$ROOT" --force-script-chrootless --log="$WORK/dpkg.log")
status_of() { dpkg-query --admindir="$ROOT/var/lib/dpkg" -W -f='${Status} ${Version}' oskel 2>/dev/null || true; }
mode_of() { stat -c '%a %U' "$1"; }
enabled="$ROOT/etc/systemd/system/multi-user.target.wants/Oskel_Travune.service"

echo "== package: install into $ROOT"
"${DPKG[@]}" -i "$deb" >"$WORK/install.out" 2>&1 || { cat "$WORK/install.out"; fail "dpkg -i"; }
[ "$(status_of)" = "install ok installed $version" ] || fail "after install: $(status_of)"
for d in var/lib/oskel var/log/oskel; do
  [ "$(mode_of "$ROOT/$d")" = "700 root" ] || fail "/$d is $(mode_of "$ROOT/$d"), not 700 root"
done
[ -L "$enabled" ] || fail "the unit was not enabled ($enabled is missing)"
"$ROOT/usr/bin/oskel" --version | grep -qx "oskel $version\( (commit [0-9a-f]*\(-dirty\)\?)\)\?" ||
  fail "oskel --version: $("$ROOT/usr/bin/oskel" --version)"
if command -v systemd-analyze >/dev/null; then
  # ExecStart pointed at the root's copy of the program (verify checks that it can be run).
  sed "s|^ExecStart=/usr/bin/oskel|ExecStart=$ROOT/usr/bin/oskel|" \
    "$ROOT/lib/systemd/system/Oskel_Travune.service" >"$WORK/Oskel_Travune.service"
  systemd-analyze verify "$WORK/Oskel_Travune.service" >"$WORK/verify" 2>&1 || true
  if [ -s "$WORK/verify" ]; then
    cat "$WORK/verify"
    fail "systemd-analyze verify complains about the unit"
  fi
  exposure=$(systemd-analyze security --offline=yes "$WORK/Oskel_Travune.service" 2>/dev/null |
    sed -n 's/^.*Overall exposure level for [^:]*: //p')
  echo "== package: unit verified; systemd-analyze security exposure: ${exposure:-unknown}"
else
  echo "== package: systemd-analyze is missing: the unit file was not verified"
fi

# The sensor's state and an admin's edit, which the upgrade must keep.
db="$ROOT/var/lib/oskel/data.db"
conf="$ROOT/etc/oskel/oskel.conf"
"$ROOT/usr/bin/oskel" replay tests/data/registry/run_key.jsonl --db "$db" \
  --log "$ROOT/var/log/oskel/log.txt" >/dev/null
echo "tick_ms = 30000" >>"$conf"
"$ROOT/usr/bin/oskel" status --config "$conf" --db "$db" | grep '^events' >"$WORK/events.before"
grep -q 'pending 0, complete 0, sent 0' "$WORK/events.before" && fail "the replay stored nothing"
db_sum=$(sha256sum <"$db")
conf_sum=$(sha256sum <"$conf")

echo "== package: upgrade to $version+check (the same files, a newer version)"
dpkg-deb -R "$deb" "$WORK/newer"
sed -i "s/^Version: .*/Version: $version+check/" "$WORK/newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$WORK/newer" "$WORK/oskel-newer.deb" >/dev/null
"${DPKG[@]}" -i "$WORK/oskel-newer.deb" >"$WORK/upgrade.out" 2>&1 ||
  { cat "$WORK/upgrade.out"; fail "dpkg -i (upgrade)"; }
[ "$(status_of)" = "install ok installed $version+check" ] || fail "after upgrade: $(status_of)"
[ "$(sha256sum <"$db")" = "$db_sum" ] || fail "the upgrade changed the database"
[ "$(sha256sum <"$conf")" = "$conf_sum" ] || fail "the upgrade changed the edited config file"
ls "$ROOT"/etc/oskel/*.dpkg-* >/dev/null 2>&1 && fail "the upgrade left $(ls "$ROOT"/etc/oskel/*.dpkg-*)"
"$ROOT/usr/bin/oskel" status --config "$conf" --db "$db" | grep '^events' |
  diff -u "$WORK/events.before" - || fail "the events differ after the upgrade"
[ -L "$enabled" ] || fail "the upgrade disabled the unit"

echo "== package: remove (the config and the database stay)"
"${DPKG[@]}" -r oskel >"$WORK/remove.out" 2>&1 || { cat "$WORK/remove.out"; fail "dpkg -r"; }
[[ "$(status_of)" == "deinstall ok config-files "* ]] || fail "after remove: $(status_of)"
[ ! -e "$ROOT/usr/bin/oskel" ] || fail "dpkg -r left /usr/bin/oskel"
[ -f "$conf" ] && [ -f "$db" ] || fail "dpkg -r took the config file or the database"

echo "== package: purge (nothing stays)"
"${DPKG[@]}" -P oskel >"$WORK/purge.out" 2>&1 || { cat "$WORK/purge.out"; fail "dpkg -P"; }
[ -z "$(status_of | grep -v '^unknown ok not-installed')" ] || fail "after purge: $(status_of)"
# Empty folders may stay; no file, link, or folder of our own.
left=$(cd "$ROOT" && find etc lib usr var -not -type d -not -path 'var/lib/dpkg/*' 2>/dev/null || true)
for d in etc/oskel var/lib/oskel var/log/oskel; do [ ! -e "$ROOT/$d" ] || left+=" /$d"; done
[ -z "$left" ] || fail "purge left: $left"
echo "== package: install, upgrade, remove and purge passed"
