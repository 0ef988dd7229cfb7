#!/usr/bin/env bash
# `make demo` builds the programs the demo runs and nothing else: not the
# whole tree with its test suite.
#   tests/tools/make_demo_test.sh SOURCE_DIR
set -euo pipefail
src="$1"
plan="$(make -s -n -C "$src" demo BUILD=/nonexistent-build)"
build="$(grep -- 'cmake --build' <<<"$plan" || true)"
if [ -z "$build" ]; then
  echo "make demo builds nothing:"; echo "$plan"; exit 1
fi
if ! grep -q -- '--target' <<<"$build"; then
  echo "make demo builds every target: $build"; exit 1
fi
needed="$(sed -n 's/^for tool in \(.*\); do$/\1/p' "$src/demo/package.sh")"
if [ -z "$needed" ]; then
  echo "demo/package.sh no longer lists the programs it needs"; exit 1
fi
for tool in $needed; do
  if ! grep -qw -- "$tool" <<<"$build"; then
    echo "make demo does not build $tool, which demo/package.sh runs: $build"; exit 1
  fi
done
echo "make demo builds: ${build#*--target }"

# Its set-up step asks only for what the build of those programs needs: with
# nothing found on PATH, the demo's list holds no clang, clang-tidy or
# sanitizer runtime.
setup="$(grep -- '.ci/setup' <<<"$plan" || true)"
if ! grep -q -- '.ci/setup demo' <<<"$setup"; then
  echo "make demo sets up the whole tool chain: $setup"; exit 1
fi
wanted="$(PATH=/nonexistent SETUP_DRY_RUN=1 /bin/bash "$src/.ci/setup" demo)"
for package in clang clang-tidy clang-format libclang-rt-dev libbenchmark-dev lintian; do
  if grep -qw -- "$package" <<<"$wanted"; then
    echo "make demo would install $package: $wanted"; exit 1
  fi
done
echo "make demo installs at most: ${wanted#would install: }"
