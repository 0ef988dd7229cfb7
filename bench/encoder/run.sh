#!/usr/bin/env bash
# The patch builder side by side with bsdiff, xdelta3 and zstd on real release
# pairs: bench/encoder/run.sh [BUILD_DIR]
# Fetches the pairs (bench/encoder/fetch-corpus.sh), builds every patch one
# tool at a time, applies it, checks that the result is NEW byte for byte, and
# prints per pair and as geometric means: patch size as % of NEW, encode and
# apply speed in MB/s of NEW with peak memory, and xz -9 of the ZPF patch
# against bsdiff's patch. Then the encoder's goals per pair: speed against
# bsdiff's, default size against --effort 64 and against the best of the fixed
# block sizes around the chosen one, peak memory against OLD + NEW. Draws patch
# size and encode speed per pair for every tool into bench/encoder/chart.svg.
# BENCH_PAIRS="name ..." limits the run to some pairs. Every encode and apply
# runs ROUNDS times in a row (default 3) and each figure is the median of its
# rounds: one slow start of a small pair would otherwise decide its ratio.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
zpf="$build/bin/zpf"
corpus="$here/../corpus"
out="$here/../out/encoder"
[ -x "$zpf" ] || { echo "no zpf in $build/bin: build it first" >&2; exit 1; }

need() { command -v "$1" >/dev/null 2>&1; }
missing=()
for tool in bsdiff bspatch xdelta3 zstd xz; do need "$tool" || missing+=("$tool"); done
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  pkgs=()
  for tool in "${missing[@]}"; do
    case "$tool" in bspatch) pkgs+=(bsdiff) ;; xz) pkgs+=(xz-utils) ;; *) pkgs+=("$tool") ;; esac
  done
  echo "installing ${pkgs[*]}" >&2
  apt-get update -qq >/dev/null && apt-get install -y -qq "${pkgs[@]}" >/dev/null
fi

"$here/fetch-corpus.sh" "$corpus"
mkdir -p "$out"
rm -f "$out"/*.patch "$out"/*.rebuilt
results="$out/results.tsv" fixed="$out/fixed.tsv"
: >"$results"
: >"$fixed"
load_before=$(uptime)
started=$(date -u '+%Y-%m-%d %H:%M UTC')

# measure PHASE OUTPUT COMMAND...: runs the command ROUNDS times, each time
# with no OUTPUT file left from the round before; sets PHASE_seconds (wall
# clock), PHASE_cpu (user + system seconds: the time on one core, whatever
# else runs on the machine) and PHASE_kib (peak memory), each the median of
# the rounds.
rounds="${ROUNDS:-3}"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
measure() {
  local phase="$1" output="$2"
  shift 2
  local start end walls="" cpus="" kibs="" kib user sys round
  for ((round = 0; round < rounds; ++round)); do
    rm -f "$output"
    start=$(date +%s%N)
    /usr/bin/time -f "%M %U %S" -o "$out/time.txt" "$@" >/dev/null 2>"$out/stderr.txt" || {
      echo "failed: $*" >&2
      cat "$out/stderr.txt" >&2
      return 1
    }
    end=$(date +%s%N)
    read -r kib user sys < <(tail -n 1 "$out/time.txt")
    walls+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')"$'\n'
    cpus+="$(awk -v u="$user" -v s="$sys" 'BEGIN { t = u + s; printf "%.2f", t < 0.01 ? 0.01 : t }')"$'\n'
    kibs+="$kib"$'\n'
  done
  eval "${phase}_seconds=$(printf '%s' "$walls" | median)"
  eval "${phase}_cpu=$(printf '%s' "$cpus" | median)"
  eval "${phase}_kib=$(printf '%s' "$kibs" | median)"
}

# Tools: label | encode command | apply command ({old} {new} {patch} {rebuilt} filled in).
# zpf-as-run is zpf diff as its users run it: the patch proven by applying it.
tools=(
  "zpf-as-run|$zpf diff --quiet --force --time 0 {old} {new} {patch}|$zpf apply --quiet --force {patch} {old} {rebuilt}"
  "zpf|$zpf diff --quiet --force --no-verify --time 0 {old} {new} {patch}|$zpf apply --quiet --force {patch} {old} {rebuilt}"
  "zpf-1-core|$zpf diff --quiet --force --no-verify --time 0 --jobs 1 {old} {new} {patch}|$zpf apply --quiet --force {patch} {old} {rebuilt}"
  "zpf-wide|$zpf diff --quiet --force --no-verify --time 0 --effort 64 {old} {new} {patch}|$zpf apply --quiet --force {patch} {old} {rebuilt}"
  "bsdiff|bsdiff {old} {new} {patch}|bspatch {old} {rebuilt} {patch}"
  "xdelta3-9-Snone|xdelta3 -9 -S none -f -e -s {old} {new} {patch}|xdelta3 -d -f -s {old} {patch} {rebuilt}"
  "xdelta3-9|xdelta3 -9 -f -e -s {old} {new} {patch}|xdelta3 -d -f -s {old} {patch} {rebuilt}"
  "zstd-19-long27|zstd -q -f -19 --long=27 --patch-from={old} {new} -o {patch}|zstd -q -f -d --long=27 --patch-from={old} {patch} -o {rebuilt}"
)

# The smallest patch of the fixed block sizes near the one zpf chose (two
# either side) and of 4, 8 and 16: pair, bytes, block size.
best_fixed() {
  local pair="$1" old="$2" new="$3" chosen size best=0 bestSize=0 bytes
  chosen=$("$zpf" info "$out/$pair.zpf.patch" | awk '/^Block size:/ { print $3 }')
  for size in $((chosen - 2)) $((chosen - 1)) "$chosen" $((chosen + 1)) $((chosen + 2)) 4 8 16; do
    [ "$size" -ge 1 ] && [ "$size" -le 256 ] || continue
    "$zpf" diff --quiet --force --no-verify --time 0 --block-size "$size" "$old" "$new" "$out/fixed.patch"
    bytes=$(stat -c %s "$out/fixed.patch")
    if [ "$best" -eq 0 ] || [ "$bytes" -lt "$best" ]; then best=$bytes bestSize=$size; fi
  done
  rm -f "$out/fixed.patch"
  printf '%s\t%s\t%s\n' "$pair" "$best" "$bestSize" >>"$fixed"
}

fill() { local s="$1"; s="${s//\{old\}/$2}"; s="${s//\{new\}/$3}"; s="${s//\{patch\}/$4}"; echo "${s//\{rebuilt\}/$5}"; }

while read -r pair; do
  [ -n "$pair" ] || continue
  old="$corpus/$pair.old" new="$corpus/$pair.new"
  newsize=$(stat -c %s "$new") oldsize=$(stat -c %s "$old")
  for row in "${tools[@]}"; do
    IFS='|' read -r label encode apply <<<"$row"
    patch="$out/$pair.$label.patch" rebuilt="$out/$pair.$label.rebuilt"
    # shellcheck disable=SC2046
    measure enc "$patch" $(fill "$encode" "$old" "$new" "$patch" "$rebuilt")
    # shellcheck disable=SC2046
    measure app "$rebuilt" $(fill "$apply" "$old" "$new" "$patch" "$rebuilt")
    ok=ok
    cmp -s "$rebuilt" "$new" || ok=MISMATCH
    size=$(stat -c %s "$patch")
    xzsize=-
    case "$label" in zpf|bsdiff) xzsize=$(xz -9 -c "$patch" | wc -c) ;; esac
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$pair" "$label" "$oldsize" "$newsize" \
      "$size" "$enc_seconds" "$enc_kib" "$app_seconds" "$app_kib" "$ok" "$xzsize" "$enc_cpu" "$app_cpu" >>"$results"
    rm -f "$rebuilt"
  done
  best_fixed "$pair" "$old" "$new"
  echo "done $pair" >&2
done < <(if [ -n "${BENCH_PAIRS:-}" ]; then printf '%s\n' $BENCH_PAIRS; else cat "$corpus/pairs.txt"; fi)

awk -F'\t' '
function fmt_mb(bytes, s) { return s > 0 ? sprintf("%.1f", bytes / s / 1e6) : "-" }
{
  pair = $1; tool = $2; old = $3; new = $4; size = $5
  if (!(pair in seenPair)) { seenPair[pair] = 1; pairs[++np] = pair }
  if (!(tool in seenTool)) { seenTool[tool] = 1; tools[++nt] = tool }
  pct = 100 * size / new
  line[pair, tool] = sprintf("%-22s %-16s %8.3f%% %9s %9s %8.1f %9s %8.1f  %s", pair, tool, pct,
    fmt_mb(new, $6), fmt_mb(new, $12), $7 / 1024, fmt_mb(new, $8), $9 / 1024, $10)
  lp[tool] += log(pct); le[tool] += log(new / $6 / 1e6); la[tool] += log(new / $8 / 1e6)
  lc[tool] += log(new / $12 / 1e6)
  # Against small pairs the process itself (a few MiB) would dominate the ratio.
  mem = $7 * 1024 / (old + new); if (old + new >= 4194304 && mem > maxmem[tool]) maxmem[tool] = mem
  if ($7 / 1024 > maxenc[tool]) maxenc[tool] = $7 / 1024
  if ($9 / 1024 > maxapp[tool]) maxapp[tool] = $9 / 1024
  if ($10 != "ok") bad[tool]++
  psize[pair, tool] = size
  if ($11 != "-") xz[pair, tool] = $11
}
END {
  print "MB/s are bytes of NEW per second: wall clock, and for encoding also per CPU second (one core)."
  printf "%-22s %-16s %9s %9s %9s %8s %9s %8s  %s\n", "pair", "tool", "patch/NEW", "enc MB/s", "enc cpu", "enc MiB", "app MB/s", "app MiB", "round trip"
  for (p = 1; p <= np; ++p) { for (t = 1; t <= nt; ++t) print line[pairs[p], tools[t]]; print "" }
  print "Geometric means over " np " pairs; peak memory of the largest pair; enc peak/(OLD+NEW): largest ratio"
  print "over the pairs with OLD+NEW of 4 MiB or more."
  printf "%-16s %9s %9s %9s %9s %9s %9s %14s  %s\n", "tool", "patch/NEW", "enc MB/s", "enc cpu", "app MB/s", "enc MiB", "app MiB", "enc/(OLD+NEW)", "round trips"
  for (t = 1; t <= nt; ++t) {
    tool = tools[t]
    printf "%-16s %8.3f%% %9.1f %9.1f %9.1f %9.1f %9.1f %13.2fx  %s\n", tool, exp(lp[tool] / np), exp(le[tool] / np),
      exp(lc[tool] / np), exp(la[tool] / np), maxenc[tool], maxapp[tool], maxmem[tool],
      bad[tool] ? bad[tool] " MISMATCH" : "all ok"
  }
  for (p = 1; p <= np; ++p) {
    pr = pairs[p]
    r1 += log(psize[pr, "zpf"] / psize[pr, "xdelta3-9-Snone"])
    r2 += log(xz[pr, "zpf"] / psize[pr, "bsdiff"])
    r3 += log(psize[pr, "zpf"] / psize[pr, "zpf-wide"])
  }
  print ""
  printf "zpf / xdelta3 -9 -S none (patch size, geometric mean):   %.3f   (best known in the format: 0.86)\n", exp(r1 / np)
  printf "xz -9 of zpf / bsdiff (patch size, geometric mean):      %.3f   (best known in the format: 1.29)\n", exp(r2 / np)
  printf "zpf default / zpf --effort 64 (patch size, geo. mean):   %.4f\n", exp(r3 / np)
}' "$results"

load_after=$(uptime)
echo
echo "load before the run: $load_before"
echo "load after the run:  $load_after"
# Where the figures come from, for the chart.
{
  echo "run $started, $rounds round(s) per figure (median), $(nproc) cores ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo))"
  echo "load average before: ${load_before##*average: }; after: ${load_after##*average: }"
  echo "zpf $("$zpf" --version | awk '{ print $2 }') (commit $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown));" \
    "Debian packages: $(dpkg-query -W -f='${Package} ${Version}, ' bsdiff xdelta3 zstd 2>/dev/null | sed 's/, $//')"
} >"$out/provenance.txt"
echo
"$here/goals.sh" "$results" "$fixed"
"$here/chart.sh" "$results" "$out/provenance.txt" >"$here/chart.svg"
echo "chart: bench/encoder/chart.svg"
