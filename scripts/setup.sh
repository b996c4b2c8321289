#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need (scripts/packages/*.txt). Idempotent.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

mapfile -t PKGS < <(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The sanitizer tree's objects outgrow ccache's default 5 GB: without room a second build
# (CI's clone) compiles everything again.
if command -v ccache >/dev/null 2>&1; then
  ccache --max-size 40G >/dev/null
fi

# npm packages that tests load locally (every tests/**/package.json) and the browser scripts
# built into the debug pages (vidadedav/pkg/httpapi/**/package.json), installed beside each one
if command -v npm >/dev/null 2>&1; then
  while IFS= read -r pj; do
    d="$(dirname "$pj")"
    if [ ! -d "$d/node_modules" ] || [ "$pj" -nt "$d/node_modules" ]; then
      (cd "$d" && npm install --no-audit --no-fund --silent && touch node_modules) || echo "setup: npm install failed in $d"
    fi
  done < <(find "$here/../tests" "$here/../vidadedav/pkg/httpapi" -name package.json -not -path '*/node_modules/*')
  # The browser interface (web/), built into the executable: exactly its lock file.
  w="$here/../web"
  if [ ! -f "$w/node_modules/.package-lock.json" ] || [ "$w/package-lock.json" -nt "$w/node_modules/.package-lock.json" ]; then
    (cd "$w" && npm ci --no-audit --no-fund --silent) || echo "setup: npm ci failed in $w"
  fi
fi
