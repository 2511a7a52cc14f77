#!/usr/bin/env bash
# Installs what building, running and testing need, and nothing that is already there.
# Safe to run again: each step checks before it acts.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential g++ cmake ninja-build pkg-config make ccache mold
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev
  libarchive-dev libzstd-dev liblzma-dev libbz2-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libssh-dev libbrotli-dev uuid-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev webkit2gtk-driver
  xvfb xauth x11-utils dbus dbus-x11 chromium desktop-file-utils xdg-utils libglib2.0-bin fonts-wqy-microhei
  curl ca-certificates openssl tar gzip python3 python3-cryptography
  dovecot-imapd
  openssh-server openssh-client
  strace
)
# Node and npm may come from elsewhere than Debian (a newer Node bundles its own npm);
# only ask Debian for them when the commands are missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # OpenSSH's server is a peer the tests start on their own ports; installing it must
  # not start (or, under systemd, enable) it as the machine's service.
  new_sshd=""
  [[ " ${missing[*]} " == *" openssh-server "* ]] && new_sshd=1
  held_services=""
  if [ -n "$new_sshd" ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    held_services=1
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ -n "$held_services" ] && $sudo rm -f /usr/sbin/policy-rc.d
  if [ -n "$new_sshd" ] && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
  fi
fi

# The three sets of npm packages install at once, each into its own folder (npm's cache
# takes concurrent installs); set-up fails when one of them does. A package that npm's
# cache holds already (an earlier set-up on this machine) is taken from it without asking
# the registry again; the lock files' integrity hashes are checked either way.
npm_jobs=()

# Front-end packages, once the front end exists.
if [ -f "$here/apps/desktop/frontend/package-lock.json" ]; then
  fe="$here/apps/desktop/frontend"
  stamp="$fe/node_modules/.vorlix-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$fe/package-lock.json" "$stamp"; then
    (cd "$fe" && npm ci --prefer-offline --no-audit --no-fund && cp package-lock.json "$stamp") &
    npm_jobs+=($!)
  fi
fi

# The Playwright command-line tool that browser commands drive an account's browser
# through (attached to the installed chromium; no browser download).
pw="$here/tools/playwright-cli"
pw_stamp="$pw/node_modules/.vorlix-lock-stamp"
if [ ! -f "$pw_stamp" ] || ! cmp -s "$pw/package-lock.json" "$pw_stamp"; then
  (cd "$pw" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 NO_UPDATE_NOTIFIER=1 npm ci --prefer-offline --no-audit --no-fund &&
     cp package-lock.json "$pw_stamp") &
  npm_jobs+=($!)
fi

# The agent gateway and the Node it runs on, pinned, from which the tests build the
# runtime bundle the app installs. The packages' own install scripts are not run: the
# gateway's refuse the system's older Node and would fetch plugins from the network.
gw="$here/tools/gateway-runtime"
if [ -f "$gw/package-lock.json" ]; then
  stamp="$gw/node_modules/.vorlix-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$gw/package-lock.json" "$stamp"; then
    (cd "$gw" && npm ci --prefer-offline --no-audit --no-fund --ignore-scripts --loglevel=error && cp package-lock.json "$stamp") &
    npm_jobs+=($!)
  fi
fi

for job in "${npm_jobs[@]}"; do
  wait "$job"
done

# The polkit action of the passkey presence confirmation.
bash "$here/scripts/install-polkit-action.sh"
