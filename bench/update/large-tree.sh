#!/usr/bin/env bash
# A large installation and its package: the demo product with every file
# scaled so that the old tree holds about MEGABYTES megabytes.
#
#   bench/update/large-tree.sh BUILD_DIR OUT_DIR MEGABYTES
#
# OUT_DIR holds what demo/package.sh makes (source/old, source/new, package,
# mendra-demo); it is made again only when a tool or the size changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -ne 3 ]; then
  echo "usage: bench/update/large-tree.sh BUILD_DIR OUT_DIR MEGABYTES" >&2
  exit 2
fi
exec "$here/../../demo/package.sh" "$1" "$2" "--megabytes $3"
