#!/usr/bin/env bash
# Builds the demo package and the packed utility:
#
#   demo/package.sh BUILD_DIR OUT_DIR [--small | "--megabytes N"]
#
# OUT_DIR/source/old/, new/   both revisions of the product (demo-gen)
# OUT_DIR/source/*.txt        which files have patches, which are scripts
# OUT_DIR/package/            <id>.zpf for each patch, <id>.cmd for each script
# OUT_DIR/mendra-demo         BUILD_DIR/bin/mendra with the package appended
#
# mendra-pack builds the package and the utility from the two trees. All of it
# is made again only when demo-gen, the packer or the stub changed (or the size
# differs). Old files carry OLD_TIME, new files NEW_TIME, so that an updated
# file shows by its modification time too; OUT_DIR/pack.log keeps the
# packer's table.
set -euo pipefail

OLD_TIME=1750062600  # 2025-06-16 08:30:00 UTC
NEW_TIME=1772446500  # 2026-03-02 10:15:00 UTC

if [ $# -lt 2 ]; then
  echo "usage: demo/package.sh BUILD_DIR OUT_DIR [--small]" >&2
  exit 2
fi
bin="$(cd "$1" && pwd)/bin"
out="$2"
size="${3:-}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
# One builder at a time per folder (test processes may start together).
exec 9>"$out/.lock"
flock 9

missing=()
for tool in demo-gen mendra-pack mendra; do
  [ -x "$bin/$tool" ] || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "demo/package.sh: not built yet in $bin: ${missing[*]}" >&2
  exit 1
fi

key="$(cat "$bin/demo-gen" "$bin/mendra-pack" "$bin/mendra" | sha256sum | cut -c1-64) $size"
exe="$out/mendra-demo"
if [ ! -x "$exe" ] || [ ! -f "$out/package.key" ] || [ "$(cat "$out/package.key")" != "$key" ]; then
  rm -rf "$out/source" "$out/package" "$out/package.key" "$exe"
  # shellcheck disable=SC2086
  "$bin/demo-gen" --out "$out/source" $size
  find "$out/source/old" -type f -exec touch -d "@$OLD_TIME" {} +
  find "$out/source/new" -type f -exec touch -d "@$NEW_TIME" {} +
  # One patch for each catalogue file that differs between the trees, all
  # cores at a time; the scripts come from the new tree.
  "$bin/mendra-pack" --stub "$bin/mendra" --out "$exe" \
    --old "$out/source/old" --new "$out/source/new" --package "$out/package" >"$out/pack.log"
  echo "$key" > "$out/package.key"
fi
