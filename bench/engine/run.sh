#!/usr/bin/env bash
# Engine benchmark: bench/engine/run.sh [BUILD_DIR]
# Prints, measured side by side in one run:
#   - the CRC-32 of a cached 64 MB file: CrcOfFile, the same reads alone,
#     and the checksum alone (goal: CrcOfFile >= 6000 MB/s);
#   - `zpf apply` on every pair of the shared corpus (patches made with the
#     current `zpf diff`) and on synthetic 16 and 64 MB pairs that jump
#     often, against the reference floor (zpf_bench_reference: a decoder
#     that does only what the format requires, OLD mapped, one pass, every
#     check made), `bspatch`, `xdelta3 -d`, `zstd -d --patch-from` and
#     process start-up: medians of interleaved rounds and their ratios, and
#     the goals checked on the corpus pairs (zpf/floor <= 1.1 as geometric
#     mean and <= 1.3 on every pair; on every pair of 2 MB and more
#     xdelta3/zpf >= 2 and bspatch/zpf >= 3);
#   - peak memory of `zpf apply` on the synthetic pairs (goal: constant
#     apart from the mapped PATCH and OLD, printed beside it).
# ROUNDS=N sets the rounds (default 7); STRACE=1 also prints what each
# command reads, seeks and maps; PAIRS="name ..." limits the corpus pairs;
# ZPF_BEFORE=PATH times another zpf executable beside the current one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bin="$build/bin"
corpus="$root/bench/corpus"
work="$root/bench/out/engine"
mkdir -p "$work"

targets=(zpf zpf_bench_pair zpf_bench_crc zpf_bench_reference)
missing=0
for t in "${targets[@]}"; do [ -x "$bin/$t" ] || missing=1; done
if [ $missing = 1 ]; then
  cmake -S "$root" -B "$build" -DMENDRA_BENCH=ON >/dev/null
  cmake --build "$build" --target "${targets[@]}" -j4 >/dev/null
fi
if grep -qE 'MENDRA_SANITIZE:BOOL=ON|CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "note: $build is not an optimized build without sanitizers; the figures below understate the engine"
fi
for tool in bspatch bsdiff xdelta3 zstd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install bsdiff xdelta3 zstd)" >&2; exit 1; }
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
names=""
if [ -f "$corpus/pairs.txt" ]; then
  names="${PAIRS:-$(cat "$corpus/pairs.txt")}"
  for name in $names; do
    corpus_pairs+=("$name:$corpus/$name.old:$corpus/$name.new")
  done
else
  echo "note: no corpus in $corpus (pairs.txt missing); synthetic pairs only"
fi
CORPUS="$names" python3 "$here/compare.py" "$build" "$work" "${corpus_pairs[@]}" "${synthetic[@]}"

echo "-- peak memory of zpf apply (kB); the mapped PATCH and OLD count in it but are the file cache's pages"
for spec in 4:16 4:64 256:64; do
  block=${spec%%:*}
  size=${spec##*:}
  dir="$work/synthetic-$size-$block"
  rm -f "$dir/out.bin"
  kb=$(/usr/bin/time -f '%M' "$bin/zpf" apply --quiet --force "$dir/patch.zpf" "$dir/old.bin" "$dir/out.bin" 2>&1 >/dev/null | tail -1)
  mapped=$((($(stat -c %s "$dir/patch.zpf") + $(stat -c %s "$dir/old.bin")) / 1024))
  printf 'block %3d, %2d MB pair: peak %7s kB, of which mapped PATCH and OLD %6d kB: %6d kB of its own\n' \
    "$block" "$size" "$kb" "$mapped" "$((kb - mapped))"
done
echo "load after: $(uptime)"
