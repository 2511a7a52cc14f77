#!/usr/bin/env bash
# Registers the built vorlix-seller with the desktop for the current user, so that
# vorlix-seller:// links open it (a running instance receives them).
set -euo pipefail

bin="$(realpath "$1")"

# The program's path as the Exec key's first argument. A plain path is written as it
# is: xdg-open without a desktop of its own takes the first word literally, quotes
# included. A path with a reserved character is quoted, with ", `, $ and \ escaped
# inside the quotes and every backslash then doubled once more for the key's string
# escapes; a % is written %% in either form.
exec_program() {
  local path="$1"
  if [[ "$path" == *[[:cntrl:]]* ]]; then
    echo "install-desktop-entry: the program path contains a control character and cannot be written to a desktop entry: $path" >&2
    return 1
  fi
  if [[ "$path" == *[[:space:]\"\'\\\>\<\~\|\&\;\$\*\?\#\(\)\`]* ]]; then
    path="${path//\\/\\\\}"
    path="${path//\"/\\\"}"
    path="${path//\`/\\\`}"
    path="${path//\$/\\\$}"
    path="\"${path//\\/\\\\}\""
  fi
  printf '%s' "${path//%/%%}"
}
program="$(exec_program "$bin")"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
entry="$apps/vorlix-seller.desktop"
cat > "$entry.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=Vorlix Seller
Comment=Vorlix Seller Desktop
Exec=$program %u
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
