#!/usr/bin/env bash
# Regenerates apps/corvanel/web/static/octicons.json, the icon file of the
# page renderer, from the npm package @primer/octicons at a pinned version
# (install scripts are not run), plus our own "cup" icon that the set lacks.
# The generated file is committed; run this only to move to another version.
set -euo pipefail
cd "$(dirname "$0")/.."

version=19.42.0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$tmp" && npm init -y >/dev/null && \
  npm install --no-audit --no-fund --ignore-scripts --save-exact "@primer/octicons@$version" >/dev/null)
node scripts/octicons.mjs "$tmp/node_modules/@primer/octicons/build/data.json" \
  apps/corvanel/web/static/octicons.json
