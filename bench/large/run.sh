#!/usr/bin/env bash
# zpf diff on large generated pairs, where OLD reaches past the 16 MiB that a
# jump reaches: bench/large/run.sh [BUILD_DIR]
# Builds each pair of bench/large/make_pair.py (SIZE_MIB, default 40), then
# per pair: the chosen block size on all cores and on one (--jobs 1), the
# best of the fixed sizes 4, 8, 250 and 256, and xdelta3 -9 -S none; patch
# size, wall seconds, peak memory, and the bytes the summary reports out of
# reach. Every patch is applied and checked against NEW.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
zpf="$build/bin/zpf"
out="$here/../out/large"
size="${SIZE_MIB:-40}"
[ -x "$zpf" ] || { echo "no zpf in $build/bin: build it first" >&2; exit 1; }
mkdir -p "$out"
echo "load before: $(uptime)"
printf '%-12s %-16s %10s %8s %8s %6s %12s\n' pair tool bytes seconds MiB block "out of reach"
for kind in insert-near insert-far insert-odd two-inserts scattered delete-far move-far; do
  old="$out/$kind.old" new="$out/$kind.new"
  "$here/make_pair.py" "$kind" "$size" "$old" "$new"
  best=0 bestSize=0
  for tool in auto jobs1 4 8 250 256 xdelta3; do
    patch="$out/$kind.$tool.patch"
    case "$tool" in
      auto) cmd=("$zpf" diff --force --no-verify --time 0 "$old" "$new" "$patch") ;;
      jobs1) cmd=("$zpf" diff --force --no-verify --time 0 --jobs 1 "$old" "$new" "$patch") ;;
      xdelta3) cmd=(xdelta3 -9 -S none -f -e -s "$old" "$new" "$patch") ;;
      *) cmd=("$zpf" diff --force --no-verify --time 0 --block-size "$tool" "$old" "$new" "$patch") ;;
    esac
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$out/time.txt" "${cmd[@]}" >"$out/summary.txt"
    end=$(date +%s%N)
    if [ "$tool" = xdelta3 ]; then
      xdelta3 -d -f -s "$old" "$patch" "$out/rebuilt"
      block=-
    else
      "$zpf" apply --quiet --force "$patch" "$old" "$out/rebuilt"
      block=$("$zpf" info "$patch" | awk '/^Block size:/ { print $3 }')
    fi
    cmp -s "$out/rebuilt" "$new" || { echo "MISMATCH: $kind $tool" >&2; exit 1; }
    bytes=$(stat -c %s "$patch")
    reach=$(awk '/stored whole/ { print $2 }' "$out/summary.txt")
    case "$tool" in 4|8|250|256) if [ "$best" -eq 0 ] || [ "$bytes" -lt "$best" ]; then best=$bytes bestSize=$tool; fi ;; esac
    printf '%-12s %-16s %10d %8.2f %8.1f %6s %12s\n' "$kind" "$tool" "$bytes" \
      "$(awk -v a="$start" -v b="$end" 'BEGIN { print (b - a) / 1e9 }')" \
      "$(awk '{ print $1 / 1024 }' "$out/time.txt")" "$block" "${reach:-0}"
    rm -f "$patch" "$out/rebuilt"
  done
  echo "$kind: best fixed size $bestSize gives $best bytes"
  rm -f "$old" "$new"
done
echo "load after: $(uptime)"
