#!/usr/bin/env bash
# Registers the built vorlix-seller with the desktop for the current user, so that
# vorlix-seller:// links open it (a running instance receives them).
set -euo pipefail

bin="$(realpath "$1")"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
entry="$apps/vorlix-seller.desktop"
cat > "$entry.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=Vorlix Seller
Comment=Vorlix Seller Desktop
Exec="$bin" %u
Terminal=false
Categories=Office;Network;
MimeType=x-scheme-handler/vorlix-seller;
StartupNotify=true
ENTRY
mv "$entry.tmp" "$entry"

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default vorlix-seller.desktop x-scheme-handler/vorlix-seller >/dev/null 2>&1 || true
fi
