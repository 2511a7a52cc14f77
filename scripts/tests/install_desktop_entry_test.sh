#!/usr/bin/env bash
# vorlix-seller:// links reach the program that install-desktop-entry.sh registers,
# opened through xdg-open on a machine without a desktop of its own (its generic mode)
# and through GLib's launcher, which follows the desktop-entry quoting rules. A small
# stand-in program takes the place of vorlix-seller and records what it was given.
set -euo pipefail

install_script="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/install-desktop-entry.sh"
# mktemp's letters keep the plain case free of characters that need quoting.
work="$(mktemp -d /tmp/vorlix-entry.XXXXXX)"
trap 'rm -rf "$work"' EXIT
received="$work/received"
url='vorlix-seller://sso?code=abc&state=x%20y'
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Everything a desktop session could add is left out: the test's own HOME, no system
# data directories, no desktop name beyond the generic one. xdg-open looks up scheme
# handlers only when a display is named; the one named is a path in the test's own
# directory where no X server listens, so its probes (xprop, a session bus started for
# the display) reach no other program's display.
in_session() {
  local home="$1"
  shift
  env -i PATH="$PATH" HOME="$home" XDG_DATA_DIRS="$work/no-system-share" XDG_CURRENT_DESKTOP=X-Generic \
    DISPLAY="$work/no-display" BROWSER=false "$@"
}

make_handler() {
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' "$received" > "$1"
  chmod +x "$1"
}

# Waits (up to 20 s) for the stand-in to have recorded its arguments.
wait_received() {
  for _ in $(seq 400); do
    [ -s "$received" ] && return 0
    sleep 0.05
  done
  return 1
}

exec_line() { sed -n 's/^Exec=//p' "$1"; }

# Installs a stand-in at "$work/<folder>/vorlix-seller" into the case's own HOME and
# checks the Exec line and the entry's validity; sets `home` and `entry`.
install_case() {
  local name="$1" folder="$2" expected="$3"
  home="$work/home-$name"
  entry="$home/.local/share/applications/vorlix-seller.desktop"
  local program="$work/$folder/vorlix-seller"
  make_handler "$program"
  mkdir -p "$home"
  if ! in_session "$home" bash "$install_script" "$program" >"$work/install.out" 2>&1; then
    fail "$name: install failed: $(cat "$work/install.out")"
    return 1
  fi
  local got
  got="$(exec_line "$entry")"
  [ "$got" = "$expected" ] || fail "$name: Exec is [$got], expected [$expected]"
  desktop-file-validate "$entry" >"$work/validate.out" 2>&1 || fail "$name: invalid entry: $(cat "$work/validate.out")"
}

# Opens the link with the given opener (xdg-open, or GLib's launcher and the entry) and
# checks that the stand-in received exactly the link.
opened_by() {
  local name="$1"
  shift
  rm -f "$received"
  if ! in_session "$home" "$@" "$url" >"$work/open.out" 2>&1; then
    fail "$name: $1 failed: $(cat "$work/open.out")"
  elif ! wait_received; then
    fail "$name: $1 did not start the program"
  elif [ "$(cat "$received")" != "$url" ]; then
    fail "$name: $1 passed [$(cat "$received")]"
  fi
}

# A plain path stays unquoted, so xdg-open's generic mode, which takes the first word
# of Exec as the program, finds it.
if install_case plain plain/bin "$work/plain/bin/vorlix-seller %u"; then
  opened_by plain xdg-open
  opened_by plain gio launch "$entry"
fi

# A path that needs quoting would break xdg-open's generic mode: the entry names a link
# in the user's own bin directory instead, and both openers reach the program.
for item in "space:my apps" 'reserved:q"s'"'"'t\b$v`w~x(y)#z;a&b|c*d?e<f>g' "percent:100%"; do
  name="${item%%:*}"
  folder="${item#*:}"
  if install_case "$name" "$folder" "$work/home-$name/.local/bin/vorlix-seller %u"; then
    link="$home/.local/bin/vorlix-seller"
    [ "$(readlink "$link")" = "$work/$folder/vorlix-seller" ] || fail "$name: the link points at [$(readlink "$link")]"
    opened_by "$name" xdg-open
    opened_by "$name" gio launch "$entry"
  fi
done

# A program of the user's own already at that place is left alone: the entry then
# quotes the path, with ", `, $ and \ escaped and backslashes doubled for the key's
# string escapes.
mkdir -p "$work/home-own/.local/bin"
printf '#!/bin/sh\n' > "$work/home-own/.local/bin/vorlix-seller"
if install_case own 'my apps' "\"$work/my apps/vorlix-seller\" %u"; then
  [ "$(cat "$home/.local/bin/vorlix-seller")" = '#!/bin/sh' ] || fail "own: the user's program was replaced"
  opened_by own gio launch "$entry"
fi
mkdir -p "$work/home-own-reserved/.local/bin"
printf '#!/bin/sh\n' > "$work/home-own-reserved/.local/bin/vorlix-seller"
reserved='q"s'"'"'t\b$v`w~x(y)#z;a&b|c*d?e<f>g'
if install_case own-reserved "$reserved" \
  "\"$work/q\\\\\"s't\\\\\\\\b\\\\\$v\\\\\`w~x(y)#z;a&b|c*d?e<f>g/vorlix-seller\" %u"; then
  opened_by own-reserved gio launch "$entry"
fi

# A control character cannot be written into a desktop entry at all: refused, nothing written.
newline_home="$work/home-newline"
mkdir -p "$newline_home"
make_handler "$work/new"$'\n'"line/vorlix-seller"
if in_session "$newline_home" bash "$install_script" "$work/new"$'\n'"line/vorlix-seller" >"$work/install.out" 2>&1; then
  fail "newline: a path with a line break was installed"
elif [ -e "$newline_home/.local/share/applications/vorlix-seller.desktop" ]; then
  fail "newline: an entry was written"
fi

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all desktop entry cases passed"
