#!/usr/bin/env bash
# Engine benchmark: bench/engine/run.sh [BUILD_DIR]
# Prints, measured side by side in one run:
#   - the CRC-32 of a cached 64 MB file: CrcOfFile, the same reads alone,
#     and the checksum alone (goal: CrcOfFile >= 6000 MB/s);
#   - `zpf apply` on every pair of the shared corpus (patches made with the
#     current `zpf diff`) and on synthetic 16 and 64 MB pairs that jump
#     often, against a full-read `cmp OLD COPY-OF-OLD`, the fair floor (the
#     engine's own I/O: the patch read, OLD read for its checksum and again
#     while NEW is written, NEW read back),
#     `bspatch`, `xdelta3 -d` and process start-up: medians of interleaved
#     rounds and their ratios (goals: zpf/cmp <= 2 on the corpus and <= 1.3
#     on the synthetic pairs, bspatch/zpf >= 3, xdelta3/zpf >= 2);
#   - peak memory of `zpf apply` on the synthetic pairs (goal: constant
#     apart from the control bitmap, printed beside it).
# ROUNDS=N sets the rounds (default 7); STRACE=1 also prints what each
# command reads, seeks and maps; PAIRS="name ..." limits the corpus pairs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bin="$build/bin"
corpus="$root/bench/corpus"
work="$root/bench/out/engine"
mkdir -p "$work"

targets=(zpf zpf_bench_pair zpf_bench_crc zpf_bench_floor)
missing=0
for t in "${targets[@]}"; do [ -x "$bin/$t" ] || missing=1; done
if [ $missing = 1 ]; then
  cmake -S "$root" -B "$build" -DMENDRA_BENCH=ON >/dev/null
  cmake --build "$build" --target "${targets[@]}" -j4 >/dev/null
fi
if grep -qE 'MENDRA_SANITIZE:BOOL=ON|CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "note: $build is not an optimized build without sanitizers; the figures below understate the engine"
fi
for tool in cmp bspatch bsdiff xdelta3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install bsdiff xdelta3)" >&2; exit 1; }
done
echo "load before: $(uptime)"

echo "-- synthetic pairs (block size, size): excursions every 32nd block"
synthetic=()
for spec in 4:16 4:64 256:64; do
  block=${spec%%:*}
  size=${spec##*:}
  dir="$work/synthetic-$size-$block"
  if [ ! -f "$dir/patch.zpf" ]; then
    mkdir -p "$dir"
    printf 'block %3d, %2d MB: ' "$block" "$size"
    "$bin/zpf_bench_pair" "$dir" "$size" "$block"
  fi
  synthetic+=("synthetic-$size-b$block:$dir/old.bin:$dir/new.bin:$dir/patch.zpf")
done

echo "-- CRC-32 of a cached 64 MB file, best of 5 (MB/s)"
read -r crc readonly buffer < <("$bin/zpf_bench_crc" "$work/synthetic-64-4/old.bin" 5)
printf 'CrcOfFile %6d   reads alone %6d   checksum alone %6d   goal CrcOfFile >= 6000\n' "$crc" "$readonly" "$buffer"

corpus_pairs=()
if [ -f "$corpus/pairs.txt" ]; then
  for name in ${PAIRS:-$(cat "$corpus/pairs.txt")}; do
    corpus_pairs+=("$name:$corpus/$name.old:$corpus/$name.new")
  done
else
  echo "note: no corpus in $corpus (pairs.txt missing); synthetic pairs only"
fi
python3 "$here/compare.py" "$build" "$work" "${corpus_pairs[@]}" "${synthetic[@]}"

echo "-- peak memory of zpf apply (kB)"
for spec in 4:16 4:64 256:64; do
  block=${spec%%:*}
  size=${spec##*:}
  dir="$work/synthetic-$size-$block"
  rm -f "$dir/out.bin"
  kb=$(/usr/bin/time -f '%M' "$bin/zpf" apply --quiet "$dir/patch.zpf" "$dir/old.bin" "$dir/out.bin" 2>&1 >/dev/null | tail -1)
  bitmap=$(od -An -tu4 -j $((0x2F)) -N4 "$dir/patch.zpf" | tr -d ' ')
  printf 'block %3d, %2d MB pair: peak %7s kB, of which control bitmap %6d kB\n' "$block" "$size" "$kb" "$((bitmap / 1024))"
done
echo "load after: $(uptime)"
