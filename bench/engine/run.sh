#!/usr/bin/env bash
# Engine benchmark: bench/engine/run.sh BUILD_DIR
# Prints, measured side by side in one run:
#   - CrcOfFile throughput on a cached 64 MB file (goal: >= 1000 MB/s);
#   - `zpf apply` of a 64 MB pair against `cmp` over the same OLD and NEW
#     (goal: speed ratio apply/cmp >= 0.5);
#   - peak memory of `zpf apply` for 16 MB and 64 MB pairs (goal: constant
#     apart from the control bitmap, whose size is printed beside it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bin="$build/bin"

if [ ! -x "$bin/zpf_bench_pair" ] || [ ! -x "$bin/zpf_bench_crc" ] || [ ! -x "$bin/zpf" ]; then
  cmake -S "$root" -B "$build" -DMENDRA_BENCH=ON >/dev/null
  cmake --build "$build" --target zpf zpf_bench_pair zpf_bench_crc -j4 >/dev/null
fi
if grep -qE 'MENDRA_SANITIZE:BOOL=ON|CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "note: $build is not an optimized build without sanitizers; the figures below understate the engine"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/zpf-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Seconds of the best of N runs of a command (bash's own timer: no helper
# process inside the measurement).
best_of() {
  local runs=$1
  shift
  local best="" took
  for _ in $(seq "$runs"); do
    took=$( { TIMEFORMAT=%3R; time "$@" >/dev/null 2>&1; } 2>&1 )
    if [ -z "$best" ] || [ "$(echo "$took < $best" | bc -l)" = 1 ]; then best=$took; fi
  done
  echo "$best"
}

# Peak resident memory in kB of one run.
peak_kb() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1
  else
    echo "n/a"
  fi
}

apply_once() {  # PAIR_DIR
  rm -f "$1/out.bin"
  "$bin/zpf" apply --quiet "$1/patch.zpf" "$1/old.bin" "$1/out.bin"
}

echo "-- making the pairs"
for size in 16 64; do
  for block in 4 256; do
    mkdir -p "$work/p$size-$block"
    printf '%3d MB, block size %3d: ' "$size" "$block"
    "$bin/zpf_bench_pair" "$work/p$size-$block" "$size" "$block"
  done
done

p="$work/p64-4"
apply_once "$p"
cmp -s "$p/out.bin" "$p/new.bin" || { echo "zpf apply did not rebuild NEW"; exit 1; }

echo "-- CrcOfFile, 64 MB cached file"
crc=$("$bin/zpf_bench_crc" "$p/old.bin" 5)
printf 'CrcOfFile           %6d MB/s   goal >= 1000 MB/s   ratio to goal %.2f\n' "$crc" "$(echo "$crc / 1000" | bc -l)"

# What apply cannot avoid: OLD read twice (checksum, blocks), NEW written,
# NEW read back for the final check; done here by cat and cp.
floor_once() {  # PAIR_DIR
  cat "$1/old.bin" >/dev/null
  cat "$1/old.bin" >/dev/null
  rm -f "$1/floor.bin"
  cp "$1/new.bin" "$1/floor.bin"
  cat "$1/floor.bin" >/dev/null
}

echo "-- zpf apply against cmp -l over the same OLD and NEW (64 MB, best of 5)"
cmp_s=$(best_of 5 cmp -l "$p/old.bin" "$p/new.bin")
floor_s=$(best_of 5 floor_once "$p")
printf 'cmp -l OLD NEW      %.3f s\n' "$cmp_s"
printf 'I/O floor           %.3f s   speed ratio floor/cmp %.2f (cat OLD twice, cp NEW, cat NEW)\n' \
  "$floor_s" "$(echo "$cmp_s / $floor_s" | bc -l)"
for block in 4 256; do
  q="$work/p64-$block"
  apply_s=$(best_of 5 apply_once "$q")
  printf 'zpf apply (blk %3d) %.3f s   speed ratio apply/cmp %.2f (goal >= 0.5), apply/floor %.2f\n' \
    "$block" "$apply_s" "$(echo "$cmp_s / $apply_s" | bc -l)" "$(echo "$floor_s / $apply_s" | bc -l)"
done

echo "-- peak memory of zpf apply (kB)"
for block in 4 256; do
  for size in 16 64; do
    q="$work/p$size-$block"
    rm -f "$q/out.bin"
    kb=$(peak_kb "$bin/zpf" apply --quiet "$q/patch.zpf" "$q/old.bin" "$q/out.bin")
    bitmap=$(od -An -tu4 -j $((0x2F)) -N4 "$q/patch.zpf" | tr -d ' ')
    printf 'block %3d, %2d MB pair: peak %7s kB, of which control bitmap %6d kB\n' \
      "$block" "$size" "$kb" "$((bitmap / 1024))"
  done
done
