#!/usr/bin/env bash
# mendra-pack on a large installation: bench/pack/large.sh [BUILD_DIR] [TOTAL_MIB...]
# For each size (default 512 and 1024 MiB of OLD) builds the demo trees,
# makes their changed files large (make_large.py), and reports the pack's
# wall time and peak memory on all cores against its goals: peak memory at
# most 8 times OLD + NEW of the largest file plus 256 MiB, and wall time at
# most 1.5 times the sum of every file's single-core zpf diff time divided
# by the cores (each file's time is its processor time with --jobs 1, which
# other work on the machine sways less than wall time). The sum is taken
# twice: planned for the raw size (zpf diff's default) and for the stored
# size, as the packer plans by default.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(512 1024)
bin="$build/bin"
for tool in demo-gen zpf mendra-pack mendra; do
  [ -x "$bin/$tool" ] || { echo "bench/pack: $bin/$tool is not built" >&2; exit 1; }
done
work="$(mktemp -d "$build/bench-pack-large.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
for size in "${sizes[@]}"; do
  rm -rf "$work/trees"
  "$bin/demo-gen" --out "$work/trees" >/dev/null
  "$here/make_large.py" "$work/trees" "$size" >/dev/null
  old="$work/trees/old" new="$work/trees/new"
  largest=0 single=0 stored=0
  while IFS= read -r name; do
    cmp -s "$old/$name" "$new/$name" && continue
    pair=$(( $(stat -c %s "$old/$name") + $(stat -c %s "$new/$name") ))
    [ "$pair" -gt "$largest" ] && largest=$pair
    /usr/bin/time -f '%U %S' -o "$work/time" "$bin/zpf" diff --quiet --force --jobs 1 "$old/$name" "$new/$name" "$work/p.zpf"
    single=$(awk -v s="$single" '{ printf "%.2f", s + $1 + $2 }' "$work/time")
    /usr/bin/time -f '%U %S' -o "$work/time" "$bin/zpf" diff --quiet --force --jobs 1 --plan-for compressed \
      "$old/$name" "$new/$name" "$work/p.zpf"
    stored=$(awk -v s="$stored" '{ printf "%.2f", s + $1 + $2 }' "$work/time")
  done < <(cd "$old" && find . -type f | sed 's|^\./||' | sort)
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  start=$(date +%s%N)
  MENDRA_PACK_TIMES=1 /usr/bin/time -f '%M %U %S' -o "$work/time" "$bin/mendra-pack" --force --quiet \
    --stub "$bin/mendra" --out "$work/update" --old "$old" --new "$new" 2>"$work/timeline"
  wall=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  read -r kib user sys <"$work/time"
  rm -f "$work/update"
  goalMiB=$(( (8 * largest >> 20) + 256 ))
  goalSeconds=$(awk -v s="$single" -v c="$cores" 'BEGIN { printf "%.1f", 1.5 * s / c }')
  goalStored=$(awk -v s="$stored" -v c="$cores" 'BEGIN { printf "%.1f", 1.5 * s / c }')
  printf '%s MiB installation, %s cores, load %s\n' "$size" "$cores" "$load_before"
  printf '  largest file: OLD + NEW %d MiB\n' "$(( largest >> 20 ))"
  printf '  peak memory:  %d MiB   goal <= %d MiB   %s\n' "$(( kib >> 10 ))" "$goalMiB" \
    "$([ $(( kib >> 10 )) -le "$goalMiB" ] && echo met || echo missed)"
  printf '  wall time:    %s s (processor %s s)   goal <= %s s (single-core zpf diff %s s / %s cores x 1.5)   %s\n' \
    "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$goalSeconds" "$single" "$cores" \
    "$(awk -v w="$wall" -v g="$goalSeconds" 'BEGIN { print (w <= g ? "met" : "missed") }')"
  printf '  cores busy:   %s of %s (processor time / wall time)\n' \
    "$(awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN { printf "%.1f", (u + s) / w }')" "$cores"
  # From the timeline: how many files were planned at once on average, and
  # the seconds after the last file was stored (writing the utility).
  awk '$2 == "time" && $4 == "read" { start[$5] = $3 }
       $2 == "time" && $4 == "planned" { planning += $3 - start[$5] }
       $2 == "time" && $4 == "started" && begun == "" { begun = $3 }
       $2 == "time" && $4 == "every" { done = $3 }
       $2 == "time" { last = $3 }
       END { printf "  timeline:     %.1f files planned at once on average over %.1f s; %.1f s after the last file\n",
             planning / (done - begun), done - begun, last - done }' "$work/timeline"
  printf '  the same planning as the packer: goal <= %s s (single-core zpf diff --plan-for compressed %s s)   %s\n' \
    "$goalStored" "$stored" "$(awk -v w="$wall" -v g="$goalStored" 'BEGIN { print (w <= g ? "met" : "missed") }')"
done
