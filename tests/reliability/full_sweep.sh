#!/usr/bin/env bash
# The full reliability runs, with figures:
#   - every file operation of a whole update failed in turn, with ENOSPC, EIO
#     EACCES and EROFS (one run each), and with a disk that stays full (sticky ENOSPC);
#   - SIGKILL before random operations and after random times;
# over the generated fixture package, and, with --demo OLD NEW UTILITY, over
# the demo package (sampled: every K-th operation, DEMO_EVERY, default 50).
#
#   tests/reliability/full_sweep.sh [BUILD_DIR] [--demo OLD_DIR NEW_DIR UTILITY]
# BUILD_DIR defaults to build-reliability. JOBS (default 4) runs at a time;
# EVERY (default 1) thins the fixture's fault sweep, STICKY_EVERY (default 1)
# the sticky one; KILLS (default 300).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-reliability}
shift || true
JOBS=${JOBS:-4}
EVERY=${EVERY:-1}
KILLS=${KILLS:-300}
SWEEP="$BUILD/bin/reliability-sweep"
[ -x "$SWEEP" ] || { echo "full_sweep: build the target reliability-sweep in $BUILD first" >&2; exit 2; }

status=0
step() {
  echo
  echo "== $*"
  "$SWEEP" "$@" --jobs "$JOBS" || status=1
}

step --fault --errno ENOSPC,EIO,EACCES,EROFS --every "$EVERY"
step --fault --errno ENOSPC --sticky --every "${STICKY_EVERY:-1}"
step --kill "$KILLS" --seed 1
step --time-kill 100 --seed 2
if [ "${1:-}" = --demo ] && [ $# -eq 4 ]; then
  step --package "$2" "$3" "$4" --fault --errno ENOSPC,EIO,EACCES,EROFS --every "${DEMO_EVERY:-50}"
  step --package "$2" "$3" "$4" --kill 200 --seed 3
fi
echo
[ $status -eq 0 ] && echo "full_sweep: every run sound" || echo "full_sweep: FAILURES above"
exit $status
