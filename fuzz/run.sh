#!/usr/bin/env bash
# Runs the libFuzzer targets.
#   fuzz/run.sh TARGET SECONDS   one target (read_head, patch, round_trip, path_map, bundle)
#   fuzz/run.sh all SECONDS      every target in turn
#   fuzz/run.sh parallel SECONDS every target at once, one process each (long runs)
#   fuzz/run.sh ci               every target for 30 s (FUZZ_CI_SECONDS), as CI does
#   fuzz/run.sh depth            every target to 10 M executions (FUZZ_RUNS), three
#                                at a time (FUZZ_AT_ONCE), each within FUZZ_MAX_SECONDS
#   fuzz/run.sh merge [TARGET]   minimise the grown corpora into fuzz/corpus/TARGET (kept in git)
#   fuzz/run.sh build            only build them
# Builds with clang into build-fuzz (MENDRA_FUZZ_BUILD overrides). The corpus
# grows in fuzz/corpus-TARGET (not in git) from the kept corpus fuzz/corpus/TARGET
# and the seeds fuzz/seeds/TARGET; crashes
# land in fuzz/out/TARGET/. Each run appends its figures to fuzz/out/stats.tsv.
# FUZZ_RUNS stops every run after that many executions. FUZZ_SKIP_BUILD=1
# runs what is built. Runs are niced (FUZZ_NICE, default 10). Exit status non-zero when a target
# crashed or would not build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${MENDRA_FUZZ_BUILD:-$ROOT/build-fuzz}
JOBS=${JOBS:-4}
ALL_TARGETS="read_head patch round_trip path_map bundle"
mkdir -p "$ROOT/fuzz/out"

usage() {
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

build() {
  [ "${FUZZ_SKIP_BUILD:-0}" = 1 ] && return 0
  command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMENDRA_FUZZ=ON -DMENDRA_SANITIZE=ON -DMENDRA_TESTS=OFF "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
  local targets
  targets=$(available)
  [ -n "$targets" ] || { echo "fuzz: no target can be built yet" >&2; exit 1; }
  for t in $targets; do
    cmake --build "$BUILD" --target "fuzz_$t" -j "$JOBS" >/dev/null || {
      echo "fuzz: building fuzz_$t failed" >&2
      cmake --build "$BUILD" --target "fuzz_$t" -j "$JOBS" 2>&1 | tail -20 >&2
      exit 1
    }
  done
}

# Targets whose libraries exist in this tree, in the order of ALL_TARGETS.
available() {
  local list
  list=$(cmake --build "$BUILD" --target help 2>/dev/null | sed -n 's/^\.\.\. fuzz_\([a-z_]*\).*/\1/p')
  for t in $ALL_TARGETS; do
    if grep -qx "$t" <<<"$list"; then echo "$t"; fi
  done
}

run_one() {
  local target=$1 seconds=$2
  local binary="$BUILD/bin/fuzz_$target"
  [ -x "$binary" ] || { echo "fuzz: $binary is not built" >&2; return 1; }
  local corpus="$ROOT/fuzz/corpus-$target" seeds="$ROOT/fuzz/seeds/$target"
  local out="$ROOT/fuzz/out/$target"
  mkdir -p "$corpus" "$out"
  local dirs=("$corpus")
  [ -d "$ROOT/fuzz/corpus/$target" ] && dirs+=("$ROOT/fuzz/corpus/$target")
  [ -d "$seeds" ] && dirs+=("$seeds")
  local log="$out/last.log" status=0
  echo "fuzz: $target for ${seconds}s"
  local scratch
  local base=/dev/shm
  [ -w "$base" ] || base=${TMPDIR:-/tmp}
  scratch=$(mktemp -d "$base/mendra-fuzz-$target-XXXXXX")
  # A small quarantine: freed memory is reused soon instead of fresh pages
  # being faulted in for every run, which halves the cost of the engine's
  # targets; a use after free within the last few MB is still caught.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=8:max_malloc_fill_size=0}
  local limits=(-max_total_time="$seconds")
  [ -n "${FUZZ_RUNS:-}" ] && limits+=(-runs="$FUZZ_RUNS")
  MENDRA_FUZZ_SCRATCH="$scratch" nice -n "${FUZZ_NICE:-10}" "$binary" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/" "${dirs[@]}" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  execs=${execs:-0}
  printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$target" "$seconds" "$execs" \
    "$([ $status -eq 0 ] && echo ok || echo CRASH)" >>"$ROOT/fuzz/out/stats.tsv"
  if [ $status -ne 0 ]; then
    echo "fuzz: $target FOUND A CRASH after $execs executions (exit $status); see $log" >&2
    grep -m3 -E "ERROR|SUMMARY|property broken|artifact" "$log" >&2 || true
    echo "fuzz: keep the input under fuzz/regressions/$target/ once understood" >&2
    return 1
  fi
  echo "fuzz: $target ok, $execs executions"
}

# The smallest set of inputs that covers what the seeds, the kept and the
# grown corpus cover together becomes the kept corpus. The seeds take part so
# that what they cover is not kept twice; they stay in fuzz/seeds only.
merge_one() {
  local target=$1 binary="$BUILD/bin/fuzz_$1"
  local kept="$ROOT/fuzz/corpus/$target" grown="$ROOT/fuzz/corpus-$target" seeds="$ROOT/fuzz/seeds/$target"
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/mendra-merge-$target-XXXXXX")
  mkdir -p "$work/out" "$kept" "$grown"
  local inputs=()
  [ -d "$seeds" ] && inputs+=("$seeds")
  inputs+=("$kept" "$grown")
  MENDRA_FUZZ_SCRATCH="$work/scratch" nice -n "${FUZZ_NICE:-10}" "$binary" -merge=1 -timeout=10 \
    -rss_limit_mb=2048 "$work/out" "${inputs[@]}" >"$ROOT/fuzz/out/$target.merge.log" 2>&1 || {
    echo "fuzz: merging $target failed; see fuzz/out/$target.merge.log" >&2
    rm -rf "$work"
    return 1
  }
  if [ -d "$seeds" ]; then
    local sum
    for sum in $(sha1sum "$seeds"/* | cut -d" " -f1); do rm -f "$work/out/$sum"; done
  fi
  rm -rf "$kept"
  mv "$work/out" "$kept"
  rm -rf "$work"
  echo "fuzz: $target keeps $(ls "$kept" | wc -l) inputs, $(du -sk "$kept" | cut -f1) KB"
}

[ $# -ge 1 ] || usage
case "$1" in
  build)
    build ;;
  ci)
    build
    failed=0
    for t in $(available); do run_one "$t" "${FUZZ_CI_SECONDS:-30}" || failed=1; done
    exit $failed ;;
  parallel)
    [ $# -eq 2 ] || usage
    build
    pids=()
    for t in $(available); do
      FUZZ_SKIP_BUILD=1 "$0" "$t" "$2" >"$ROOT/fuzz/out/$t.parallel.log" 2>&1 &
      pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    for t in $(available); do tail -n 1 "$ROOT/fuzz/out/$t.parallel.log"; done
    exit $failed ;;
  depth)
    [ $# -eq 1 ] || usage
    build
    export FUZZ_RUNS=${FUZZ_RUNS:-10000000} FUZZ_SKIP_BUILD=1
    failed=0 running=0
    for t in $(available); do
      if [ "$running" -ge "${FUZZ_AT_ONCE:-3}" ]; then wait -n || failed=1; running=$((running - 1)); fi
      echo "fuzz: $t to $FUZZ_RUNS executions"
      "$0" "$t" "${FUZZ_MAX_SECONDS:-5400}" >"$ROOT/fuzz/out/$t.depth.log" 2>&1 &
      running=$((running + 1))
    done
    while [ "$running" -gt 0 ]; do wait -n || failed=1; running=$((running - 1)); done
    for t in $(available); do tail -n 1 "$ROOT/fuzz/out/$t.depth.log"; done
    exit $failed ;;
  merge)
    [ $# -le 2 ] || usage
    build
    failed=0
    for t in ${2:-$(available)}; do merge_one "$t" || failed=1; done
    exit $failed ;;
  all)
    [ $# -eq 2 ] || usage
    build
    failed=0
    for t in $(available); do run_one "$t" "$2" || failed=1; done
    exit $failed ;;
  -h|--help)
    usage ;;
  *)
    [ $# -eq 2 ] || usage
    build
    grep -qx "$1" <<<"$(available)" || { echo "fuzz: unknown or unavailable target '$1' (have: $(available | tr '\n' ' '))" >&2; exit 2; }
    run_one "$1" "$2" ;;
esac
