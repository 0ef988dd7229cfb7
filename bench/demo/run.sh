#!/usr/bin/env bash
# Wall time of a full update of the demo package, against the floor of
# copying the installation twice (the backup and the installation of the new
# files), measured side by side on the same disk:
#
#   bench/demo/run.sh [BUILD_DIR] [RUNS]
#
# Two floors are shown: plain copies (cp -a, left in the page cache) and
# durable copies (cp -a, then each file flushed to disk), since the utility
# flushes every file it copies before it renames it into place. Each figure
# is the best of RUNS runs (default 5), each on a fresh installation.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
demo="$build/demo"

"$root/demo/package.sh" "$build" "$demo"
source="$demo/source/old"
work="$(mktemp -d "$build/bench-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }
best=""
keep_best() { if [ -z "$best" ] || [ "$1" -lt "$best" ]; then best="$1"; fi; }

fresh_installation() {
  rm -rf "$work/drive"
  mkdir -p "$work/drive"
  cp -a "$source" "$work/drive/VINTREL"
  sync
}

# The update itself.
best=""
for _ in $(seq "$runs"); do
  fresh_installation
  start=$(now_ns)
  (cd "$work/drive" && OS2_DRIVE_V="$work/drive" LIBPATH='V:\VINTREL' "$demo/mendra-demo" /U >/dev/null)
  keep_best $(( $(now_ns) - start ))
done
update=$best

# Floors: the installation copied twice.
copy_twice() {
  rm -rf "$work/copy1" "$work/copy2"
  sync
  start=$(now_ns)
  cp -a "$source" "$work/copy1"
  [ "$1" = durable ] && find "$work/copy1" -type f -exec sync {} +
  cp -a "$source" "$work/copy2"
  [ "$1" = durable ] && find "$work/copy2" -type f -exec sync {} +
  keep_best $(( $(now_ns) - start ))
}
best=""
for _ in $(seq "$runs"); do copy_twice plain; done
plain=$best
best=""
for _ in $(seq "$runs"); do copy_twice durable; done
durable=$best

bytes=$(du -sb "$source" | cut -f1)
files=$(find "$source" -type f | wc -l)
patches=$(find "$demo/package" -name '*.zpf' | wc -l)
patch_bytes=$(find "$demo/package" -name '*.zpf' -printf '%s\n' | awk '{s += $1} END {print s}')
smallest=$(find "$demo/package" -name '*.zpf' -printf '%s\n' | sort -n | head -1)
largest=$(find "$demo/package" -name '*.zpf' -printf '%s\n' | sort -n | tail -1)

ms() { awk -v ns="$1" 'BEGIN {printf "%.1f ms", ns / 1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", a / b}'; }
echo "Demo installation: $files files, $((bytes / 1024)) KB; $patches patches, $((patch_bytes / 1024)) KB" \
     "(from $smallest to $largest bytes)"
echo "Full update (mendra-demo /U), best of $runs:     $(ms "$update")"
echo "Floor, plain copies of the installation x2:    $(ms "$plain")   update/floor $(ratio "$update" "$plain")"
echo "Floor, durable copies of the installation x2:  $(ms "$durable")   update/floor $(ratio "$update" "$durable")  (target <= 2x)"
