#!/usr/bin/env bash
# Runs the Debian package under a live systemd: a Debian 12 root (mmdebstrap, Debian's packages
# only; made once and kept as a tarball under $OSKEL_SYSTEMD_CACHE, keyed by a hash of what goes
# into it) is unpacked onto a throw-away ext4 file system (a loop-mounted file) and booted with
# `systemd-nspawn -b --register=no --keep-unit`. The container gets nspawn's default capabilities
# plus the unit's CapabilityBoundingSet and nothing more, so a capability the sensor needs but the
# unit does not name fails here as it would on a host. The container is driven with
# `nsenter -t <its PID 1> -a`. Inside it the built .deb is installed with apt (its dependencies come
# from Debian's mirrors, as a user's would), then:
#   active after install; events of activity inside the container stored (the process source the
#   log names, file events); `systemctl stop` ends it within 3 s; after `kill -9` of the sensor
#   systemd restarts it and no stored row is lost; `journalctl -u` shows its log lines; an upgrade
#   (the same files as a newer version) restarts it and keeps the edited config and the rows;
#   purge leaves nothing of it.
# One line per check; exits non-zero at the first failure. Needs root, systemd-nspawn
# (systemd-container), mmdebstrap and the network to Debian's mirrors.
#   OSKEL_BUILD           the Linux build folder (default build), configured and built
#   OSKEL_SYSTEMD_CACHE   where the root's tarball is kept (default /var/cache/oskel-systemd-root)
#   OSKEL_DEBIAN_MIRROR   default http://deb.debian.org
#   OSKEL_NSPAWN_SYSCALLS system calls added to nspawn's filter (default: the sensor's)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${OSKEL_BUILD:-build}
CACHE=${OSKEL_SYSTEMD_CACHE:-/var/cache/oskel-systemd-root}
MIRROR=${OSKEL_DEBIAN_MIRROR:-http://deb.debian.org}
UNIT=Oskel_Travune
STARTED=$(date +%s)
failed=()

say() { echo "== systemd: $*"; }
fail() {
  echo "systemd: FAILED: $*" >&2
  if [ -n "${leader:-}" ]; then
    echo "systemd: the sensor's log (last lines):" >&2
    inside tail -n 25 /var/log/oskel/log.txt >&2 || true
    echo "systemd: the last rows stored:" >&2
    inside sqlite3 -readonly /var/lib/oskel/data.db \
      "SELECT id, name, substr(data, 1, 400) FROM Logs ORDER BY id DESC LIMIT 12" >&2 || true
  fi
  exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root (mmdebstrap, systemd-nspawn, nsenter)"
for tool in mmdebstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || fail "$tool is missing: install the packages of scripts/deps.sh"
done

# 1. The package, and a newer version of the same files for the upgrade.
(cd "$BUILD" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
deb="$BUILD/packages/oskel_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made no $deb"

WORK=$(mktemp -d /var/tmp/oskel-systemd.XXXXXX)
ROOT="$WORK/root"
NSPAWN_PID=
cleanup() {
  if [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
    # SIGTERM asks the container's systemd to power off; SIGKILL when it does not within 20 s.
    kill -TERM "$NSPAWN_PID" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$NSPAWN_PID" 2>/dev/null || true
    wait "$NSPAWN_PID" 2>/dev/null || true
  fi
  mountpoint -q "$ROOT" 2>/dev/null && umount "$ROOT" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

dpkg-deb -R "$deb" "$WORK/newer"
sed -i "s/^Version: .*/Version: $version+check/" "$WORK/newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$WORK/newer" "$WORK/oskel-newer.deb" >/dev/null

# 2. The root: the cached tarball when its key matches, else made now.
PACKAGES=systemd,systemd-sysv,dbus,sqlite3,procps,ca-certificates
SOURCES=("deb $MIRROR/debian bookworm main" "deb $MIRROR/debian bookworm-updates main"
  "deb $MIRROR/debian-security bookworm-security main")
key=$(printf '%s\n' bookworm apt "$PACKAGES" "${SOURCES[@]}" | sha256sum | cut -c1-16)
tarball="$CACHE/debian12-$key.tar"
# A month-old root is made again: its packages would lag the mirrors' security updates.
if [ -f "$tarball" ] && [ -n "$(find "$tarball" -mtime +30)" ]; then rm -f "$tarball"; fi
if [ ! -f "$tarball" ]; then
  mkdir -p "$CACHE"
  rm -rf "$tarball.part"  # left by an interrupted run
  t0=$(date +%s)
  timeout 900 mmdebstrap --variant=apt --format=tar --include="$PACKAGES" bookworm "$tarball.part" \
    "${SOURCES[@]}" >"$WORK/mmdebstrap.log" 2>&1 ||
    { tail -20 "$WORK/mmdebstrap.log"; rm -f "$tarball.part"; fail "mmdebstrap (log above)"; }
  [ -f "$tarball.part" ] || fail "mmdebstrap wrote no tarball $tarball.part"
  mv "$tarball.part" "$tarball"
  say "made the Debian 12 root $tarball in $(($(date +%s) - t0)) s"
else
  say "reusing the Debian 12 root $tarball"
fi
# The root gets a file system of its own (ext4 in a loop-mounted file), as a machine's root has:
# the file source watches only mounts of a file system's root. Without loop devices it is a
# folder, and the file events check says why it cannot run.
mkdir "$ROOT"
if truncate -s 3G "$WORK/root.img" && mkfs.ext4 -q -F "$WORK/root.img" >/dev/null 2>&1 &&
  mount -o loop "$WORK/root.img" "$ROOT" 2>/dev/null; then
  :
else
  say "note: no loop mount here: the root is a folder of the host's file system"
fi
tar -C "$ROOT" -xf "$tarball" || fail "cannot unpack $tarball"
mkdir -p "$ROOT/root/debs"
cp "$deb" "$WORK/oskel-newer.deb" "$ROOT/root/debs/"

# 3. Boot. The capabilities: nspawn's defaults (what the container's systemd needs) plus each one
# the unit's bounding set names.
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$BUILD/deb/$UNIT.service")
[ -n "$caps" ] || fail "no CapabilityBoundingSet in $BUILD/deb/$UNIT.service"
cap_args=()
for c in $caps; do cap_args+=("--capability=$c"); done
# nspawn's own system call filter refuses fanotify, bpf and open_by_handle_at in a container
# unless they are named, as a container meant to run a sensor names them (OSKEL_NSPAWN_SYSCALLS=
# empty shows the refusal: "fanotify needs root", and the proc connector, which hears nothing
# outside the host's PID namespace). Without open_by_handle_at (refused even with
# CAP_DAC_READ_SEARCH given) no file event gets a path: the sensor's log says so at its start.
syscalls=${OSKEL_NSPAWN_SYSCALLS-fanotify_init fanotify_mark bpf perf_event_open open_by_handle_at}
systemd-nspawn -D "$ROOT" -b --register=no --keep-unit --console=read-only \
  --machine=oskel-check "${cap_args[@]}" ${syscalls:+--system-call-filter="$syscalls"} \
  </dev/null >"$WORK/console.log" 2>&1 &
NSPAWN_PID=$!
leader=
for _ in $(seq 100); do
  leader=$(cat "/proc/$NSPAWN_PID/task/$NSPAWN_PID/children" 2>/dev/null | awk '{print $1}')
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  kill -0 "$NSPAWN_PID" 2>/dev/null || { cat "$WORK/console.log"; fail "systemd-nspawn ended"; }
  sleep 0.1
done
[ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] ||
  { tail -20 "$WORK/console.log"; fail "no systemd in the container after 10 s"; }

# Runs a command inside the container with a clean environment; every call is bounded.
inside() {
  timeout "${LIMIT:-120}" nsenter -t "$leader" -a env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}
t0=$(date +%s%N)
# systemctl fails at once until the container's systemd listens on its socket; then --wait holds
# until the boot is over.
state=
for _ in $(seq 600); do
  state=$(LIMIT=120 inside systemctl is-system-running --wait 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != offline ] && break
  [ $((($(date +%s%N) - t0) / 1000000000)) -lt 120 ] || break
  sleep 0.2
done
case "$state" in
  running) ;;
  degraded) say "note: the container's systemd is degraded; failed units:" \
    "$(inside systemctl --failed --no-legend --plain | awk '{print $1}' | tr '\n' ' ')" ;;
  *) tail -20 "$WORK/console.log"; fail "the container's systemd did not finish booting: ${state:-no answer}" ;;
esac
say "PASS booted Debian 12 under systemd-nspawn in $((($(date +%s%N) - t0) / 1000000)) ms" \
  "(systemd $(inside systemctl --version | awk 'NR==1{print $2}'), capabilities +$caps)"

# 4. Install with apt.
LIMIT=600 inside apt-get update -q >"$WORK/apt.log" 2>&1 || { tail "$WORK/apt.log"; fail "apt-get update"; }
LIMIT=600 inside apt-get install -y -q --no-install-recommends "/root/debs/$(basename "$deb")" \
  >>"$WORK/apt.log" 2>&1 || { tail -30 "$WORK/apt.log"; fail "apt-get install of the package"; }
pulled=$(sed -n 's/^The following NEW packages will be installed:$/&/p;/^The following NEW/,/^[0-9]* upgraded/p' \
  "$WORK/apt.log" | grep '^  ' | tr -s ' \n' ' ')
say "PASS apt installed $(basename "$deb") with its dependencies:$pulled"

main_pid() { inside systemctl show -p MainPID --value "$UNIT"; }
# Waits up to $1 s for the unit to be active with a main process other than $2.
wait_active() {
  local deadline=$((SECONDS + $1)) old=${2:-0} pid
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ "$(inside systemctl is-active "$UNIT" || true)" = active ]; then
      pid=$(main_pid)
      [ "$pid" != 0 ] && [ "$pid" != "$old" ] && return 0
    fi
    sleep 0.2
  done
  return 1
}
wait_active 15 || fail "$UNIT is not active 15 s after the install: $(inside systemctl status "$UNIT" --no-pager | tail -15)"
say "PASS $UNIT is active after the install (main PID $(main_pid) in the container)"

# 5. Events of activity inside the container. The sensor logs its process source when it starts.
db=/var/lib/oskel/data.db
rows() { inside sqlite3 -readonly "$db" "$1" 2>/dev/null || echo "?"; }
source_line=
for _ in $(seq 50); do
  source_line=$(inside grep -h 'process source: ' /var/log/oskel/log.txt 2>/dev/null | tr '\n' ' ' || true)
  [ -n "$source_line" ] && break
  sleep 0.2
done
say "the sensor's log: ${source_line:-no 'process source' line within 10 s}"
start_id=$(rows "SELECT coalesce(max(id),0) FROM Logs")
# Scripts: the default rules (Filter 1) store the executable set, not every file.
inside sh -c 'mkdir -p /var/tmp/sensor-activity && cd /var/tmp/sensor-activity &&
  for i in 1 2 3 4 5; do printf "#!/bin/sh\necho %s\n" "$i" >"f$i"; chmod +x "f$i"; "./f$i" >/dev/null; done; rm -f f1 f2'
marker=/var/tmp/sensor-activity/f5
procs=0
files=0
deadline=$((SECONDS + 20))
while [ "$SECONDS" -lt "$deadline" ]; do
  # Each of the three scripts left in place: its Create File row under its own name. (f1 and f2
  # are deleted at once: a file gone before its events are handled cannot be read for the set.)
  files=$(rows "SELECT count(DISTINCT json_extract(data, '\$.fields.file_path')) FROM Logs WHERE id>$start_id AND name = 'Create File' AND json_extract(data, '\$.fields.file_path') GLOB '*/sensor-activity/f[345]'")
  procs=$(rows "SELECT count(*) FROM Logs WHERE id>$start_id AND name LIKE '%Process%'")
  [ "$files" != "?" ] && [ "$files" -ge 3 ] && [ "$procs" -gt 0 ] && break
  sleep 0.25
done
if [ "$files" != "?" ] && [ "$files" -ge 3 ]; then
  say "PASS file events of activity in the container stored: a Create File row for each of the $files scripts left under ${marker%/*}"
elif root_of_root=$(inside awk '$5 == "/" {print $4}' /proc/self/mountinfo | tail -n 1) &&
  [ "$root_of_root" != / ]; then
  # The file source marks only mounts of a file system's root (fanotify_mounts.cpp), so that a
  # file handle resolves to a path; nspawn's -D root is a bind mount of a folder of the host's
  # file system, so the container's / is not watched.
  say "NOT CHECKED: file events: the container's / is a bind mount of $root_of_root of the" \
    "host's file system, and the sensor watches only mounts of a file system's root: no file" \
    "system of this container is watched (on a host, or a container with a root file system of" \
    "its own, the same source works; the package tests check it)"
else
  fail "Create File rows for $files of the 3 scripts left under ${marker%/*} within 20 s; file rows stored:" \
    "$(rows "SELECT name || ' ' || count(*) FROM Logs WHERE name LIKE '%File%' GROUP BY name" | tr '\n' ' ');" \
    "the sensor's file filter lines: $(inside grep -h 'file filter' /var/log/oskel/log.txt 2>/dev/null | head -5 | tr '\n' ' ')"
fi
if [ "$procs" -gt 0 ]; then
  say "PASS process events of activity in the container stored: $procs rows"
else
  case "$source_line" in
    *proc*connector*)
      # The kernel only takes a proc connector subscription from the initial PID namespace; a
      # container's processes are in their own, so the fallback hears nothing here.
      say "NOT CHECKED: process events: the container may not load BPF, and the proc connector" \
        "fallback it uses delivers nothing in a PID namespace other than the host's (the kernel" \
        "ignores the subscription); on a host the same fallback works (tests/ check it)" ;;
    *) fail "no process event stored within 20 s; the log says: ${source_line:-nothing of its source}" ;;
  esac
fi

# 6. systemctl stop ends it within 3 s.
t0=$(date +%s%N)
inside systemctl stop "$UNIT"
ms=$((($(date +%s%N) - t0) / 1000000))
[ "$(inside systemctl is-active "$UNIT" || true)" = inactive ] ||
  fail "after systemctl stop the unit is $(inside systemctl is-active "$UNIT" || true)"
[ "$ms" -le 3000 ] || fail "systemctl stop took $ms ms (more than 3 s)"
result=$(inside systemctl show -p Result --value "$UNIT")
[ "$result" = success ] || fail "stopped with Result=$result (not a clean exit on SIGTERM)"
say "PASS systemctl stop ended it in $ms ms, Result=$result"
inside systemctl start "$UNIT"
wait_active 15 || fail "systemctl start: not active within 15 s"

# 7. kill -9: systemd restarts it (Restart=on-failure, RestartSec=5s); no stored row goes.
inside sh -c 'for i in 1 2 3; do echo "$i" >/var/tmp/sensor-activity/k$i; done'
sleep 1
before_max=$(rows "SELECT coalesce(max(id),0) FROM Logs")
# The sensor keeps storing: count only the rows up to that id.
before_count=$(rows "SELECT count(*) FROM Logs WHERE id<=$before_max")
restarts=$(inside systemctl show -p NRestarts --value "$UNIT")
old=$(main_pid)
inside kill -9 "$old"
wait_active 20 "$old" || fail "no restart within 20 s after kill -9 of PID $old: $(inside systemctl is-active "$UNIT" || true)"
after_restarts=$(inside systemctl show -p NRestarts --value "$UNIT")
[ "$after_restarts" -gt "$restarts" ] || fail "NRestarts stayed $restarts: started by something else?"
kept=$(rows "SELECT count(*) FROM Logs WHERE id<=$before_max")
[ "$kept" = "$before_count" ] || fail "rows before kill -9: $before_count; of those left: $kept"
say "PASS kill -9 of PID $old: systemd restarted it as PID $(main_pid) (NRestarts $after_restarts);" \
  "all $before_count stored rows kept"

# 8. The journal.
jlines=$(inside journalctl -u "$UNIT" --no-pager -o cat | grep -c 'process source' || true)
[ "$jlines" -gt 0 ] || fail "journalctl -u $UNIT shows no 'process source' line:
$(inside journalctl -u "$UNIT" --no-pager | tail -10)"
say "PASS journalctl -u $UNIT shows its log lines ($(inside journalctl -u "$UNIT" --no-pager -o cat | wc -l) lines," \
  "$jlines naming the process source)"

# 9. Upgrade: an edited config and the rows stay; the service is restarted.
inside sh -c 'echo "tick_ms = 30000" >>/etc/oskel/oskel.conf'
conf_sum=$(inside sha256sum /etc/oskel/oskel.conf)
before_max=$(rows "SELECT coalesce(max(id),0) FROM Logs")
# The sensor keeps storing: count only the rows up to that id.
before_count=$(rows "SELECT count(*) FROM Logs WHERE id<=$before_max")
old=$(main_pid)
LIMIT=300 inside apt-get install -y -q "/root/debs/oskel-newer.deb" >"$WORK/upgrade.log" 2>&1 ||
  { tail -30 "$WORK/upgrade.log"; fail "apt-get install of $version+check"; }
got=$(inside dpkg-query -W -f='${Version}' oskel)
[ "$got" = "$version+check" ] || fail "after the upgrade the version is $got"
wait_active 15 "$old" || fail "the upgrade did not restart the service (main PID still $old or inactive)"
[ "$(inside sha256sum /etc/oskel/oskel.conf)" = "$conf_sum" ] || fail "the upgrade changed the edited config"
inside sh -c 'ls /etc/oskel/*.dpkg-* 2>/dev/null' && fail "the upgrade left a .dpkg-* file in /etc/oskel"
kept=$(rows "SELECT count(*) FROM Logs WHERE id<=$before_max")
[ "$kept" = "$before_count" ] || fail "rows before the upgrade: $before_count; of those left: $kept"
say "PASS upgrade to $version+check restarted it (PID $old -> $(main_pid)), kept the edited config and" \
  "all $before_count rows"

# 10. Purge: nothing of it stays (the libraries apt pulled in are apt's to autoremove).
LIMIT=300 inside apt-get purge -y -q oskel >"$WORK/purge.log" 2>&1 || { tail -30 "$WORK/purge.log"; fail "apt-get purge"; }
sleep 0.5
inside pgrep -x oskel >/dev/null && fail "an oskel process runs after the purge"
left=$(inside sh -c 'find / -xdev \( -path /proc -o -path /sys -o -path /root/debs -o -path /var/cache/apt \
  -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune -o \( -iname "*oskel*" -print \)' || true)
left+=$(inside sh -c 'ls -d /var/lib/oskel /var/log/oskel /etc/oskel /var/lib/systemd/deb-systemd-helper-enabled/*Oskel* 2>/dev/null' || true)
status=$(inside dpkg-query -W -f='${Status}' oskel 2>/dev/null || true)
[ -z "$left" ] || fail "the purge left: $(echo $left)"
[[ -z "$status" || "$status" == "unknown ok not-installed" ]] || fail "after the purge dpkg says: $status"
[ "$(inside systemctl show -p LoadState --value "$UNIT")" = not-found ] ||
  fail "systemd still knows $UNIT: $(inside systemctl show -p LoadState --value "$UNIT")"
say "PASS purge left no file, folder, unit or process of it"
[ ${#failed[@]} -eq 0 ] || fail "${failed[*]} (the other checks passed)"
say "all checks passed in $(($(date +%s) - STARTED)) s"
