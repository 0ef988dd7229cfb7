#!/usr/bin/env bash
# The encoder's goals per pair, from the files bench/encoder/run.sh writes:
# bench/encoder/goals.sh RESULTS_TSV FIXED_TSV
set -euo pipefail
awk -F'\t' '
FNR == NR { fixedBytes[$1] = $2; fixedSize[$1] = $3; next }
{
  pair = $1; tool = $2
  if (!(pair in seen)) { seen[pair] = 1; pairs[++np] = pair }
  oldSize[pair] = $3; newSize[pair] = $4
  bytes[pair, tool] = $5; wall[pair, tool] = $6; kib[pair, tool] = $7; cpu[pair, tool] = $12
}
END {
  print "Goals of zpf diff with default settings (wall clock, all cores; \"1 core\" is --jobs 1):"
  printf "%-22s %8s %8s %8s %9s %9s %9s %9s %10s %12s %8s\n", "pair", "NEW MB", "zpf s", "bsdiff s", "speed x", "MB/s",
    "1 core", "1 core x", "vs wide", "vs fixed", "mem x"
  slowest = 1e9; lowestLarge = 1e9
  for (p = 1; p <= np; ++p) {
    pr = pairs[p]
    mb = newSize[pr] / 1e6
    speed = wall[pr, "bsdiff"] / wall[pr, "zpf"]
    logSpeed += log(speed)
    if (speed < slowest) { slowest = speed; slowestPair = pr }
    rate = mb / wall[pr, "zpf"]
    if (newSize[pr] >= 8e6 && rate < lowestLarge) { lowestLarge = rate; lowestLargePair = pr }
    wide = 100 * (bytes[pr, "zpf"] / bytes[pr, "zpf-wide"] - 1)
    if (wide > worstWide) worstWide = wide
    fixed = 100 * (bytes[pr, "zpf"] / fixedBytes[pr] - 1)
    if (fixed > worstFixed) worstFixed = fixed
    # One core against bsdiff (one core too), by processor time: the load of the machine sways it less.
    oneCore = cpu[pr, "bsdiff"] / cpu[pr, "zpf-1-core"]
    if (oneCore < slowestOne || slowestOnePair == "") { slowestOne = oneCore; slowestOnePair = pr }
    if (bytes[pr, "zpf-1-core"] != bytes[pr, "zpf"]) sizeDiffers = sizeDiffers " " pr
    mem = kib[pr, "zpf"] * 1024 / (oldSize[pr] + newSize[pr])
    if (oldSize[pr] + newSize[pr] >= 4194304 && mem > worstMem) worstMem = mem
    memText = oldSize[pr] + newSize[pr] >= 4194304 ? sprintf("%7.2fx", mem) : "       -"
    printf "%-22s %8.2f %8.2f %8.2f %8.2fx %9.1f %9.1f %8.2fx %+9.2f%% %+8.2f%% @%-3d %s\n", pr, mb, wall[pr, "zpf"],
      wall[pr, "bsdiff"], speed, rate, mb / wall[pr, "zpf-1-core"], oneCore, wide, fixed, fixedSize[pr], memText
  }
  print ""
  printf "never slower than bsdiff:        slowest %.2fx bsdiff'"'"'s speed (%s)   goal >= 1\n", slowest, slowestPair
  printf "speed against bsdiff:            geometric mean %.2fx                 goal >= 3\n", exp(logSpeed / np)
  printf "--jobs 1 against bsdiff:         slowest %.2fx (%s, processor time)   goal >= 1\n", slowestOne, slowestOnePair
  printf "--jobs 1 patch as the default:   %s\n", sizeDiffers == "" ? "the same on every pair" : "differs on" sizeDiffers
  if (lowestLarge < 1e9)
    printf "pairs of 8 MB and more:          slowest %.1f MB/s (%s)   goal >= 10\n", lowestLarge, lowestLargePair
  printf "default against --effort 64:     at most %+.2f%%                       goal <= 0.3%%\n", worstWide
  printf "default against best fixed size: at most %+.2f%%                       goal <= 1%%\n", worstFixed
  printf "peak memory / (OLD + NEW):       at most %.2fx (pairs of 4 MiB+)      goal <= 8\n", worstMem
  print "1 core x: bsdiff'"'"'s processor time / zpf diff --jobs 1'"'"'s (both on one core)."
  print "vs fixed: the best of the fixed block sizes within 2 of the chosen one and of 4, 8 and 16 (@ that size)."
  print "mem x: peak memory / (OLD + NEW), shown for pairs of 4 MiB and more (below, the process itself dominates)."
}' "$2" "$1"
