#!/usr/bin/env bash
# Installs what the build and the tests need (Debian, as root) and the hu_HU.ISO-8859-2 locale.
# Quick when everything is already there: apt-get runs only for missing packages.
set -euo pipefail

PACKAGES=(cmake g++ make zlib1g-dev libgtest-dev libgmock-dev flex bison locales ccache
          python3 gcc-mingw-w64-i686 binutils strace util-linux libcrypt-dev
          yaz libmarc-record-perl libsqlite3-dev idzebra-2.0-examples idzebra-2.0 libre2-dev
          clang-format-14)  # the one clang-format of scripts/format.sh

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! locale -a 2>/dev/null | grep -qi '^hu_HU\.iso88592$'; then
  echo "setup: generating locale hu_HU.ISO-8859-2"
  $SUDO localedef -i hu_HU -f ISO-8859-2 hu_HU.ISO-8859-2 || echo "setup: warning: localedef failed"
fi
