#!/usr/bin/env bash
# Fetches the benchmark pairs from the npm registry into bench/corpus/ (git-ignored):
# bench/encoder/fetch-corpus.sh [CORPUS_DIR]. Pairs already present are kept.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
corpus="${1:-$here/../corpus}"
mkdir -p "$corpus"
corpus="$(cd "$corpus" && pwd)"

# name | package | old version | new version | file inside the package tarball
pairs=(
  "bufferutil-win32-dll|bufferutil|4.0.7|4.0.8|package/prebuilds/win32-x64/node.napi.node"
  "watcher-win32-dll|@parcel/watcher-win32-x64|2.4.0|2.4.1|package/watcher.node"
  "watcher-linux-so|@parcel/watcher-linux-x64-glibc|2.4.1|2.5.0|package/watcher.node"
  "sqljs-wasm|sql.js|1.10.2|1.10.3|package/dist/sql-wasm.wasm"
  "rollup-linux-so|@rollup/rollup-linux-x64-gnu|4.9.5|4.9.6|package/rollup.linux-x64-gnu.node"
  "rollup-win32-dll|@rollup/rollup-win32-x64-msvc|4.9.5|4.9.6|package/rollup.win32-x64-msvc.node"
  "geoip-country-dat|geoip-lite|1.4.8|1.4.9|package/data/geoip-country.dat"
  "esbuild-linux-exe|@esbuild/linux-x64|0.19.11|0.19.12|package/bin/esbuild"
  "esbuild-win32-exe|@esbuild/win32-x64|0.20.0|0.20.1|package/esbuild.exe"
  "esbuild-wasm|esbuild-wasm|0.19.11|0.19.12|package/esbuild.wasm"
)

fetch_one() {  # package version file-in-tarball destination
  local pkg="$1" ver="$2" member="$3" dest="$4" tmp
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "$pkg@$ver" >/dev/null 2>&1)
  tar -xzf "$tmp"/*.tgz -C "$tmp" "$member"
  mv "$tmp/$member" "$dest"
  rm -rf "$tmp"
}

for row in "${pairs[@]}"; do
  IFS='|' read -r name pkg oldv newv member <<<"$row"
  if [ -s "$corpus/$name.old" ] && [ -s "$corpus/$name.new" ]; then continue; fi
  echo "fetching $name ($pkg $oldv -> $newv)" >&2
  fetch_one "$pkg" "$oldv" "$member" "$corpus/$name.old"
  fetch_one "$pkg" "$newv" "$member" "$corpus/$name.new"
done
printf '%s\n' "${pairs[@]}" | cut -d'|' -f1 > "$corpus/pairs.txt"
