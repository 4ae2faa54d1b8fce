#!/usr/bin/env bash
# Regenerates the PNG icons of apps/corvanel/web/static from logo.svg:
# apple-touch-icon.png (180 px, square corners: the phone rounds them itself)
# and logo-192.png / logo-512.png (the web-app manifest and push notices).
# The PNGs are committed; run this only when the logo changes. Needs
# rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../apps/corvanel/web/static"

command -v rsvg-convert >/dev/null || { echo "icons: rsvg-convert missing (apt-get install librsvg2-bin)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed 's/rx="14"/rx="0"/' logo.svg >"$tmp/square.svg"

rsvg-convert -w 180 -h 180 "$tmp/square.svg" -o apple-touch-icon.png
rsvg-convert -w 192 -h 192 logo.svg -o logo-192.png
rsvg-convert -w 512 -h 512 logo.svg -o logo-512.png
echo "icons: apple-touch-icon.png, logo-192.png, logo-512.png written"
