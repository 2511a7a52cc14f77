#!/usr/bin/env bash
# Installs the app's polkit action, with which the person at the machine confirms
# with their own password before an account passkey is used. Where polkit is absent
# nothing is installed: the confirmation then always answers no.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="$here/libs/user-presence/data/com.vorlix.seller.verify-presence.policy"
dir="/usr/share/polkit-1/actions"
dest="$dir/com.vorlix.seller.verify-presence.policy"

if [ ! -d "$dir" ]; then
  echo "setup: polkit is not installed; passkey confirmation will be unavailable" >&2
  exit 0
fi
if [ -f "$dest" ] && cmp -s "$src" "$dest"; then
  exit 0
fi
sudo=""
[ "$(id -u)" -eq 0 ] || [ -w "$dir" ] || sudo="sudo"
if ! $sudo install -m 0644 "$src" "$dest"; then
  echo "setup: could not install $dest; passkey confirmation will be unavailable" >&2
fi
