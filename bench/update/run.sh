#!/usr/bin/env bash
# The full update against its floor, the installation copied twice with each
# copy flushed (the backup and the installation of the new files), side by
# side on the same disk, on the demo package and on a large installation:
#
#   bench/update/run.sh [BUILD_DIR] [RUNS] [LARGE_MB]
#
# The large installation is the demo product with every file scaled so that
# the old tree holds about LARGE_MB megabytes (default 1024; 0 skips it),
# made by bench/update/large-tree.sh. Times are the best of RUNS runs
# (default 5; the large tree takes min(RUNS, 3)), each on a fresh
# installation. The system calls of one more run of each (strace -c -f) show
# where the difference lies: fsyncs, all calls, folder reads, status calls.
# Each timed run also gives its processor time (user + system, of the run with
# the best time) and the bytes it sent to the storage (write_bytes less
# cancelled_write_bytes of /proc/PID/io, which a shell gathers from the
# processes it waited for): a run bound by the disk cannot beat the ratio of
# its bytes to the floor's.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
large_mb="${3:-${LARGE_MB:-1024}}"

work="$(mktemp -d "$build/bench-update.XXXXXX")"
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# Runs a command; FILE then holds "user+system seconds" and "bytes written to
# the storage" of it and every process it started.
measured() {  # FILE COMMAND...
  local into="$1"
  shift
  /usr/bin/time -f '%U %S' -o "$into.time" bash -c '"$@"
    awk '"'"'$1 == "write_bytes:" { w = $2 } $1 == "cancelled_write_bytes:" { c = $2 }
         END { print w - c }'"'"' /proc/$$/io >"'"$into"'.io"' - "$@"
  awk '{ printf "%.2f ", $1 + $2 }' "$into.time" >"$into"
  cat "$into.io" >>"$into"
}
mb() { awk -v b="$1" 'BEGIN {printf "%.0f MB", b / 1048576}'; }
ms() { awk -v ns="$1" 'BEGIN {printf "%.1f ms", ns / 1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", a / b}'; }

fresh_installation() {  # SOURCE
  rm -rf "$work/drive"
  mkdir -p "$work/drive"
  cp -a "$1" "$work/drive/VINTREL"
  sync
}

run_update() {  # EXE [WRAPPER...]
  local exe="$1"
  shift
  (cd "$work/drive" && OS2_DRIVE_V="$work/drive" LIBPATH='V:\VINTREL' "$@" "$exe" /U >/dev/null)
}

copy_twice() {  # SOURCE [WRAPPER...]
  local source="$1"
  shift
  "$@" sh -c 'cp -a "$1" "$2/copy1" && find "$2/copy1" -type f -exec sync {} + &&
              cp -a "$1" "$2/copy2" && find "$2/copy2" -type f -exec sync {} +' - "$source" "$work"
}

clear_copies() {
  rm -rf "$work/copy1" "$work/copy2"
  sync
}

# Calls counted by strace -c -f in FILE: "fsyncs calls getdents stats".
counts() {
  awk '
    $NF == "total" { total = $(NF - 2) }
    $NF ~ /^(fsync|fdatasync|syncfs|sync)$/ { fsyncs += $4 }
    $NF == "getdents64" { dents += $4 }
    $NF ~ /^(stat|lstat|fstat|newfstatat|fstatat64|statx)$/ { stats += $4 }
    END { printf "%d %d %d %d", fsyncs, total, dents, stats }' "$1"
}

compare() {  # LABEL SOURCE EXE RUNS
  local label="$1" source="$2" exe="$3" rounds="$4" best start took
  local -a uc fc  # processor seconds and bytes written of the best runs
  best=""
  for _ in $(seq "$rounds"); do
    fresh_installation "$source"
    start=$(now_ns)
    run_update "$exe" measured "$work/run"
    took=$(($(now_ns) - start))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then
      best=$took
      read -r -a uc <"$work/run"
    fi
  done
  local update=$best
  best=""
  for _ in $(seq "$rounds"); do
    clear_copies
    start=$(now_ns)
    copy_twice "$source" measured "$work/run"
    took=$(($(now_ns) - start))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then
      best=$took
      read -r -a fc <"$work/run"
    fi
  done
  local floor=$best

  fresh_installation "$source"
  run_update "$exe" strace -c -f -o "$work/update.strace"
  clear_copies
  copy_twice "$source" strace -c -f -o "$work/floor.strace"
  local u f
  read -r -a u <<<"$(counts "$work/update.strace")"
  read -r -a f <<<"$(counts "$work/floor.strace")"

  local bytes files
  bytes=$(du -sb "$source" | cut -f1)
  files=$(find "$source" -type f | wc -l)
  echo "$label: $files files, $((bytes / 1048576)) MB; best of $rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '  %-44s %12s %7s s cpu %8s written  %6s fsyncs %8s calls %6s getdents64 %7s stats\n' \
    "full update (/U)" "$(ms "$update")" "${uc[0]}" "$(mb "${uc[1]}")" "${u[0]}" "${u[1]}" "${u[2]}" "${u[3]}"
  printf '  %-44s %12s %7s s cpu %8s written  %6s fsyncs %8s calls %6s getdents64 %7s stats\n' \
    "floor: installation copied twice, flushed" "$(ms "$floor")" "${fc[0]}" "$(mb "${fc[1]}")" "${f[0]}" "${f[1]}" \
    "${f[2]}" "${f[3]}"
  echo "  update/floor $(ratio "$update" "$floor")  (goal <= 1.5x); bytes written $(ratio "${uc[1]}" "${fc[1]}")"
}

"$root/demo/package.sh" "$build" "$build/demo"
compare "Demo installation" "$build/demo/source/old" "$build/demo/mendra-demo" "$runs"

if [ "$large_mb" -gt 0 ]; then
  large="$build/bench-large-$large_mb"
  "$here/large-tree.sh" "$build" "$large" "$large_mb"
  compare "Large installation ($large_mb MB asked)" "$large/source/old" "$large/mendra-demo" \
    "$((runs < 3 ? runs : 3))"
fi
