#!/usr/bin/env bash
# The suite's own strength: applies each one-line mutant (a patch file in
# this folder) to a scratch copy of the tree, builds it, runs the suite and
# prints which mutants the suite caught. A tool for us, not part of make test.
#
#   tests/mutants/run.sh [SCRATCH_DIR] [PATCH...]
#
# SCRATCH_DIR (default: a new folder under /tmp) holds the copy (src/) and its
# Release build (build/), kept between runs: a second run copies the tree
# again and builds only what changed. Without PATCH every *.patch here is
# tried. JOBS (default 3) builds and tests at a time; TESTS (a ctest -R regex)
# narrows the suite for a quick look, the report then says so.
# The suite must pass on the unchanged copy first. A mutant is caught when a
# test fails; the run of a caught mutant stops at the first failure. A mutant
# that no longer applies or does not build is reported as such, not as caught.
# Exit status: 0 when every mutant was caught, 1 otherwise, 2 on bad usage.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/tests/mutants"
JOBS=${JOBS:-3}
SCRATCH=${1:-}
[ $# -gt 0 ] && shift
[ -n "$SCRATCH" ] || SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/mendra-mutants-XXXXXX")
case "$SCRATCH" in *.patch) echo "usage: $0 [SCRATCH_DIR] [PATCH...]" >&2; exit 2 ;; esac
PATCHES=("$@")
[ ${#PATCHES[@]} -gt 0 ] || PATCHES=("$HERE"/*.patch)
SRC="$SCRATCH/src" BUILD="$SCRATCH/build" LOGS="$SCRATCH/logs"
mkdir -p "$SRC" "$BUILD" "$LOGS"

# The tree as git sees it, uncommitted changes and new files included. tar
# keeps the times, so files unchanged since the last run are not built again.
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
  tar -C "$SRC" -xpf - || { echo "mutants: copying the tree failed" >&2; exit 1; }
# The copy takes back the tree's older times, but the build kept from a run
# before may hold a mutant's objects: what the mutants change is built again.
sed -n 's|^+++ b/||p' "$HERE"/*.patch | sort -u | (cd "$SRC" && xargs -r touch)

build() {
  cmake --build "$BUILD" -j "$JOBS" >"$1" 2>&1
}
# Runs the suite; prints the failing tests (none: empty).
suite() {
  local filter=() log=$1
  shift
  [ -n "${TESTS:-}" ] && filter=(-R "$TESTS")
  (cd "$BUILD" && ctest -j "$JOBS" "${filter[@]}" "$@" >"$log" 2>&1)
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|Exception\|SEGFAULT\|Subprocess aborted\|Not Run\)).*/\1/p' "$log" |
    tr '\n' ' '
}

cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >"$LOGS/configure.log" 2>&1 ||
  { echo "mutants: configuring failed, see $LOGS/configure.log" >&2; exit 1; }
echo "mutants: building the unchanged copy in $BUILD"
build "$LOGS/baseline-build.log" || { echo "mutants: the unchanged copy does not build, see $LOGS/baseline-build.log" >&2; exit 1; }
echo "mutants: running the suite on it${TESTS:+ (only tests matching '$TESTS')}"
failing=$(suite "$LOGS/baseline-test.log")
if [ -n "$failing" ] || ! grep -q "tests passed" "$LOGS/baseline-test.log"; then
  echo "mutants: the suite fails without any mutant ($failing); see $LOGS/baseline-test.log" >&2
  exit 1
fi

caught=0 total=0
for patch in "${PATCHES[@]}"; do
  name=$(basename "$patch" .patch)
  total=$((total + 1))
  if ! patch -d "$SRC" -p1 -s -f --dry-run <"$patch" >/dev/null 2>&1; then
    printf '%-40s does not apply\n' "$name"
    continue
  fi
  patch -d "$SRC" -p1 -s -f <"$patch" >/dev/null
  start=$SECONDS
  if ! build "$LOGS/$name-build.log"; then
    result="does not build (see $LOGS/$name-build.log)"
  else
    failing=$(suite "$LOGS/$name-test.log" --stop-on-failure)
    if [ -n "$failing" ]; then
      result="caught by $failing"
      caught=$((caught + 1))
    else
      result="SURVIVED"
    fi
  fi
  patch -d "$SRC" -p1 -s -f -R <"$patch" >/dev/null
  printf '%-40s %s (%ds)\n' "$name" "$result" $((SECONDS - start))
done
echo "mutants: $caught of $total caught${TESTS:+ by the tests matching '$TESTS'}"
[ "$caught" -eq "$total" ]
