# Sourced by the window benches: a scratch directory ($work), a display of their own
# under Xvfb (DISPLAY exported), and a clean-up on exit that ends the program under
# measure ($app), the display and the scratch directory.
work="$(mktemp -d)"
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1

# Returns once a window whose `xwininfo -tree` line matches the awk pattern is viewable;
# fails after `tries` looks `interval` seconds apart.
window_shown() {
  local pattern="$1" tries="$2" interval="$3" id
  for _ in $(seq "$tries"); do
    id=$(xwininfo -root -tree 2>/dev/null | awk -v p="$pattern" '$0 ~ p {print $1; exit}')
    if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable"; then return 0; fi
    sleep "$interval"
  done
  return 1
}
