#!/usr/bin/env bash
# Building the demo update from its two trees with mendra-pack on all cores,
# against the slowest single file's `zpf diff` (both verify every patch):
#
#   bench/pack/run.sh [BUILD_DIR] [RUNS]
#
# Goal: the whole build takes no longer than that one file plus 20%. Every
# file's `zpf diff` is run once to find the slowest by its processor time
# (less swayed by other work than wall time); then that file and the whole
# build are each timed RUNS times (default 3) and the best wall time is kept.
# The load average is printed, since other work on the machine slows both, and
# so is the build's processor time on one core (--jobs 1), the work to share.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-3}"
bin="$build/bin"
for tool in demo-gen zpf mendra-pack mendra; do
  [ -x "$bin/$tool" ] || { echo "bench/pack: $bin/$tool is not built" >&2; exit 1; }
done
work="$(mktemp -d "$build/bench-pack.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$bin/demo-gen" --out "$work/trees" >/dev/null
old="$work/trees/old"
new="$work/trees/new"

now_ns() { date +%s%N; }
ms() { echo "$(( $1 / 1000000 ))"; }

# The slowest file: each changed file's zpf diff once, by processor time.
cpu_ms() { # user + system milliseconds of a command
  /usr/bin/time -f '%U %S' -o "$work/time" "$@" >/dev/null
  awk '{ printf "%d", ($1 + $2) * 1000 }' "$work/time"
}
slowest=""
slowest_ms=-1
while IFS= read -r name; do
  cmp -s "$old/$name" "$new/$name" && continue
  took=$(cpu_ms "$bin/zpf" diff --quiet --force "$old/$name" "$new/$name" "$work/p.zpf")
  if [ "$took" -gt "$slowest_ms" ]; then slowest="$name"; slowest_ms=$took; fi
done < <(cd "$old" && find . -type f | sed 's|^\./||' | sort)
one_core=$(cpu_ms "$bin/mendra-pack" --force --stub "$bin/mendra" --out "$work/update" --old "$old" --new "$new" --jobs 1)

best_diff=""
best_pack=""
for _ in $(seq "$runs"); do
  start=$(now_ns)
  "$bin/zpf" diff --quiet --force "$old/$slowest" "$new/$slowest" "$work/p.zpf"
  took=$(( $(now_ns) - start ))
  if [ -z "$best_diff" ] || [ "$took" -lt "$best_diff" ]; then best_diff=$took; fi
  rm -f "$work/update"
  start=$(now_ns)
  "$bin/mendra-pack" --force --stub "$bin/mendra" --out "$work/update" --old "$old" --new "$new" >/dev/null
  took=$(( $(now_ns) - start ))
  if [ -z "$best_pack" ] || [ "$took" -lt "$best_pack" ]; then best_pack=$took; fi
done

limit=$(( best_diff * 12 / 10 ))
printf 'cores %s, load average %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %8s ms\n' "zpf diff of the slowest file ($slowest)" "$(ms "$best_diff")"
printf '%-44s %8s ms\n' "mendra-pack --old --new, all cores" "$(ms "$best_pack")"
printf '%-44s %8s ms\n' "goal: the slowest file + 20%" "$(ms "$limit")"
printf '%-44s %8s ms\n' "processor time: the slowest file's zpf diff" "$slowest_ms"
printf '%-44s %8s ms\n' "processor time: mendra-pack --jobs 1" "$one_core"
printf 'ratio %s.%02d of the slowest file: %s\n' "$(( best_pack / best_diff ))" \
  "$(( best_pack * 100 / best_diff % 100 ))" "$([ "$best_pack" -le "$limit" ] && echo "goal met" || echo "goal missed")"
