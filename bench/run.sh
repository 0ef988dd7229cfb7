#!/usr/bin/env bash
# Runs every benchmark side by side: bench/run.sh [BUILD_DIR] [AREA...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
shift || true
areas=("$@")
[ ${#areas[@]} -gt 0 ] || areas=(engine encoder large demo update pack package)
for area in "${areas[@]}"; do
  if [ -x "$here/$area/run.sh" ]; then
    echo "== $area =="
    "$here/$area/run.sh" "$build"
  fi
done
