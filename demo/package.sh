#!/usr/bin/env bash
# Builds the demo package and the packed utility:
#
#   demo/package.sh BUILD_DIR OUT_DIR [--small]
#
# OUT_DIR/source/old/, new/   both revisions of the product (demo-gen)
# OUT_DIR/source/*.txt        which files have patches, which are scripts
# OUT_DIR/package/            <id>.zpf for each patch, <id>.cmd for each script
# OUT_DIR/mendra-demo         BUILD_DIR/bin/mendra with the package appended
#
# The source and the patches are made again only when demo-gen or zpf changed
# (or --small differs); the packed utility is made again when it is older than
# the stub, the packer or the package. Old files carry OLD_TIME, new files NEW_TIME, so
# that an updated file shows by its modification time too.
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
for tool in demo-gen zpf mendra-pack mendra; do
  [ -x "$bin/$tool" ] || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "demo/package.sh: not built yet in $bin: ${missing[*]}" >&2
  exit 1
fi

key="$(cat "$bin/demo-gen" "$bin/zpf" | sha256sum | cut -c1-64) $size"
complete() {
  [ -f "$out/package.key" ] && [ "$(cat "$out/package.key")" = "$key" ] &&
    [ "$(find "$out/package" -type f 2>/dev/null | wc -l)" -eq \
      "$(cat "$out/source/patches.txt" "$out/source/scripts.txt" 2>/dev/null | wc -l)" ]
}
if ! complete; then
  rm -rf "$out/source" "$out/package" "$out/package.key"
  # shellcheck disable=SC2086
  "$bin/demo-gen" --out "$out/source" $size
  find "$out/source" -type f -exec touch -d "@$OLD_TIME" {} +
  mkdir -p "$out/package"
  # The patches, four encoders at a time. Names hold no blanks.
  export ZPF="$bin/zpf" NEW_TIME SOURCE="$out/source" PACKAGE="$out/package"
  tr '\t\\' ' /' < "$out/source/patches.txt" |
    xargs -P 4 -n 2 sh -c 'touch -d "@$NEW_TIME" "$SOURCE/new/$2" &&
      "$ZPF" diff --quiet --time "$NEW_TIME" "$SOURCE/old/$2" "$SOURCE/new/$2" "$PACKAGE/$1.zpf"' diff
  while IFS=$'\t' read -r id name; do
    cp "$out/source/new/$name" "$out/package/$id.cmd"
  done < "$out/source/scripts.txt"
  echo "$key" > "$out/package.key"
fi

exe="$out/mendra-demo"
if [ ! -x "$exe" ] || [ "$bin/mendra" -nt "$exe" ] || [ "$bin/mendra-pack" -nt "$exe" ] ||
   [ "$out/package.key" -nt "$exe" ]; then
  "$bin/mendra-pack" --stub "$bin/mendra" --out "$exe" "$out/package" >/dev/null
fi
