#!/bin/sh
# Writes the man pages oskel.8 and oskel-collector.1 from README.md: the opening paragraph, the
# rows of the `## Commands` table and the `## Settings` section (its text and table) become roff,
# so the pages say what the README says and cannot drift from it. The build runs this (CMake,
# cmake/packaging.cmake); the Debian package installs the pages.
#   usage: manpages.sh README.md OUTDIR VERSION
# Exits non-zero, naming what is missing, when the README has no such section or table.
set -eu
readme=$1
out=$2
version=$3
mkdir -p "$out"

# The awk program turns Markdown text into roff: `code` bold, [text](link) into text, a backslash
# escaped, and a line that would start with a roff control character guarded.
AWK_INLINE='
function roff(s,    r, i, c, code) {
  gsub(/\\/, "\\e", s)
  while (match(s, /\[[^]]*\]\([^)]*\)/)) {
    t = substr(s, RSTART + 1, RLENGTH - 1); sub(/\]\(.*$/, "", t)
    s = substr(s, 1, RSTART - 1) t substr(s, RSTART + RLENGTH)
  }
  r = ""; code = 0
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "`") { r = r (code ? "\\fR" : "\\fB"); code = !code; continue }
    if (c == "-" && code) c = "\\-"
    r = r c
  }
  if (code) r = r "\\fR"
  if (r ~ /^[.\047]/) r = "\\&" r
  return r
}
function cell(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
'

# Prints the lines of section $1 ("## Name") of the README.
section() {
  awk -v want="$1" '
    /^## / { inside = ($0 == want); next }
    inside' "$readme"
}
commands=$(section "## Commands")
settings=$(section "## Settings")
[ -n "$(printf '%s\n' "$commands" | grep '^| `oskel')" ] ||
  { echo "manpages.sh: no command table under '## Commands' in $readme" >&2; exit 1; }
[ -n "$(printf '%s\n' "$settings" | grep '^| `')" ] ||
  { echo "manpages.sh: no settings table under '## Settings' in $readme" >&2; exit 1; }
# The opening paragraph: from the line after the title to the first empty line.
intro=$(awk 'NR > 2 && /^$/ { exit } NR > 2' "$readme")

# .TP entries of a table's rows; $1 selects the rows by their first cell (an awk regex).
table_tp() {
  awk -v pick="$1" "$AWK_INLINE"'
    /^\|/ && !/^\|---/ {
      n = split($0, f, "|")
      first = cell(f[2])
      if (first == "command" || first == "key" || first !~ pick) next
      print ".TP"
      print roff(first)
      if (n >= 5) print roff(cell(f[4])) "; default: " roff(cell(f[3]))
      else print roff(cell(f[3]))
    }'
}
prose() { awk "$AWK_INLINE"'/^\|/ { next } /^$/ { print ".PP"; next } { print roff($0) }'; }

{
  echo ".TH OSKEL 8 \"\" \"oskel $version\" \"System Administration\""
  echo ".SH NAME"
  echo "oskel \\- endpoint telemetry sensor (service Oskel_Travune)"
  echo ".SH SYNOPSIS"
  printf '%s\n' "$commands" | awk "$AWK_INLINE"'
    /^\| `oskel[ `]/ { split($0, f, "|"); print roff(cell(f[2])); print ".br" }'
  echo ".SH DESCRIPTION"
  printf '%s\n' "$intro" | prose
  echo ".SH COMMANDS"
  printf '%s\n' "$commands" | table_tp '^`oskel[ `]'
  echo ".SH SETTINGS"
  printf '%s\n' "$settings" | awk '/^\|/ { exit } { print }' | sed '/^$/d' | prose
  printf '%s\n' "$settings" | table_tp '.'
  printf '%s\n' "$settings" | awk 'f && !/^\|/ { print } /^\|/ { f = 1 }' | sed '1{/^$/d}' | prose
  echo ".SH FILES"
  echo ".TP"
  echo "\\fI/etc/oskel/oskel.conf\\fR"
  echo "the service's settings (the Debian package's conffile)"
  echo ".TP"
  echo "\\fI/lib/systemd/system/Oskel_Travune.service\\fR"
  echo "the systemd unit: \\fBsystemctl status Oskel_Travune\\fR, \\fBjournalctl \\-u Oskel_Travune\\fR"
  echo ".SH SEE ALSO"
  echo ".BR oskel-collector (1),"
  echo ".BR systemctl (1),"
  echo ".BR journalctl (1);"
  echo "the README and docs/ of the Oskel source tree"
} >"$out/oskel.8"

{
  echo ".TH OSKEL-COLLECTOR 1 \"\" \"oskel $version\" \"User Commands\""
  echo ".SH NAME"
  echo "oskel-collector \\- a small collector to try the oskel sensor against"
  echo ".SH SYNOPSIS"
  printf '%s\n' "$commands" | awk "$AWK_INLINE"'
    /^\| `oskel-collector/ { split($0, f, "|"); print roff(cell(f[2])) }'
  echo ".SH DESCRIPTION"
  printf '%s\n' "$commands" | awk "$AWK_INLINE"'
    /^\| `oskel-collector/ { split($0, f, "|"); s = roff(cell(f[3])); print toupper(substr(s, 1, 1)) substr(s, 2) "." }'
  echo "It answers a POST of a JSON array of events on /api/events/add and appends each event to"
  echo "the file of \\fB\\-\\-out\\fR, one JSON object a line; \\fBoskel\\-collector \\-\\-help\\fR lists every option."
  echo ".SH SEE ALSO"
  echo ".BR oskel (8)"
} >"$out/oskel-collector.1"
