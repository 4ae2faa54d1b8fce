#!/usr/bin/env bash
# Builds the browser bundle of apps/corvanel/web into dist/app (with
# .vite/manifest.json), which the CMake build embeds into the program.
#
#   scripts/bundle.sh          install and build when needed
#   scripts/bundle.sh --test   the same, then type-check and run the bundle's tests
#
# `npm ci` runs only when node_modules is missing or package-lock.json changed,
# and `vite build` only when a source of the bundle changed or dist/app is
# missing, so a second run on an unchanged tree costs well under a second.
set -euo pipefail
cd "$(dirname "$0")/../apps/corvanel/web"

test_mode=0
case "${1:-}" in
  "") ;;
  --test) test_mode=1 ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "bundle: $tool missing; run scripts/deps.sh" >&2; exit 1; }
done

# One bundle step at a time on this tree (make run and make test may overlap).
mkdir -p dist
exec 9>dist/.lock
flock 9

lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -d node_modules ] || [ "$(cat node_modules/.corvanel-lock 2>/dev/null)" != "$lock_sum" ]; then
  echo "bundle: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" >node_modules/.corvanel-lock
fi

# Everything that shapes the output: sources, configuration, locked versions.
src_sum=$(find src package.json package-lock.json tsconfig.json vite.config.ts -type f -print0 |
  LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ ! -f dist/app/.vite/manifest.json ] || [ "$(cat dist/.build-sum 2>/dev/null)" != "$src_sum" ]; then
  echo "bundle: vite build"
  rm -f dist/.build-sum
  node_modules/.bin/vite build --logLevel warn
  echo "$src_sum" >dist/.build-sum
fi

if [ "$test_mode" = 1 ]; then
  echo "bundle: type check"
  node_modules/.bin/vue-tsc --noEmit
  node_modules/.bin/vitest run
fi
