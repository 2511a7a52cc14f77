#!/usr/bin/env bash
# Registers the built vorlix-seller with the desktop for the current user, so that
# vorlix-seller:// links open it (a running instance receives them).
set -euo pipefail

bin="$(realpath "$1")"
if [[ "$bin" == *[[:cntrl:]]* ]]; then
  echo "install-desktop-entry: the program path contains a control character and cannot be written to a desktop entry: $bin" >&2
  exit 1
fi

# The program's path as the Exec key's first argument. A plain path is written as it
# is: xdg-open without a desktop of its own takes the first word literally, quotes
# included. A path with a reserved character is quoted, with ", `, $ and \ escaped
# inside the quotes and every backslash then doubled once more for the key's string
# escapes; a % is written %% in either form.
exec_program() {
  local path="$1"
  if [[ "$path" == *[[:space:]\"\'\\\>\<\~\|\&\;\$\*\?\#\(\)\`]* ]]; then
    path="${path//\\/\\\\}"
    path="${path//\"/\\\"}"
    path="${path//\`/\\\`}"
    path="${path//\$/\\\$}"
    path="\"${path//\\/\\\\}\""
  fi
  printf '%s' "${path//%/%%}"
}
# A path that needs quoting breaks xdg-open's generic mode (it takes the first word of
# Exec literally, quotes included): the entry then names a link in the user's own bin
# directory instead, whose path needs none. A file of another kind already there is
# left alone, and the quoted path is written after all.
needs_quoting() {
  [[ "$1" == *[[:space:]\"\'\\\>\<\~\|\&\;\$\*\?\#\(\)\`%]* ]]
}
target="$bin"
if needs_quoting "$bin"; then
  link="$HOME/.local/bin/vorlix-seller"
  if ! needs_quoting "$link" && { [ -L "$link" ] || [ ! -e "$link" ]; }; then
    mkdir -p "$(dirname "$link")"
    ln -sfn "$bin" "$link.tmp"
    mv -T "$link.tmp" "$link"
    target="$link"
  fi
fi
program="$(exec_program "$target")"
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
