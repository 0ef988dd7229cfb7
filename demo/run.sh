#!/usr/bin/env bash
# make demo: the whole update on the demo package, in one command.
#
#   demo/run.sh [BUILD_DIR] [--install-only]
#
# Builds the demo package (demo/package.sh), lays a fresh installation of the
# product at its old revision in BUILD_DIR/demo/drive/VINTREL, maps drive V:
# to BUILD_DIR/demo/drive, sets LIBPATH so that the utility finds the
# installation through VNTLCOMN.DLL, runs the packed utility unattended (/U)
# and checks the result: every installed file byte-identical to the new
# revision, every updated file with the patch's modification time, the
# backups holding the old revision. --install-only stops after laying the
# installation, for a run by hand.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
install_only=no
[ "${2:-}" = "--install-only" ] && install_only=yes
demo="$build/demo"
drive="$demo/drive"
target="$drive/VINTREL"

echo "== Building the demo package in $demo"
"$here/package.sh" "$build" "$demo"
source="$demo/source"

rm -rf "$drive"
mkdir -p "$target"
cp -a "$source/old/." "$target/"
export OS2_DRIVE_V="$drive"
export LIBPATH='V:\VINTREL'

interactive="OS2_DRIVE_V='$drive' LIBPATH='V:\\VINTREL' '$demo/mendra-demo'"
if [ "$install_only" = yes ]; then
  echo "A fresh installation at the old revision is in $target (drive V:\\VINTREL)."
  echo "Run the update by hand, with the consent question:"
  echo "    $interactive"
  exit 0
fi

echo "== Running: OS2_DRIVE_V=$drive LIBPATH='V:\\VINTREL' $demo/mendra-demo /U"
start=$(date +%s%N)
set +e
(cd "$drive" && "$demo/mendra-demo" /U)
status=$?
set -e
finish=$(date +%s%N)
elapsed_ms=$(( (finish - start) / 1000000 ))

echo
echo "== Checking the installation"
problems=0
report() { echo "  PROBLEM: $*"; problems=$((problems + 1)); }
[ "$status" -eq 0 ] || report "exit status $status, expected 0"

patched=0
unchanged=0
replaced=0
declare -A role
while IFS=$'\t' read -r _ name; do role["${name//\\//}"]="patch"; done < "$source/patches.txt"
while IFS=$'\t' read -r _ name; do role["$name"]="script"; done < "$source/scripts.txt"
while IFS= read -r name; do
  if ! cmp -s "$target/$name" "$source/new/$name"; then
    report "$name differs from the new revision"
    continue
  fi
  case "${role[$name]:-}" in
    patch)
      patched=$((patched + 1))
      [ "$(stat -c %Y "$target/$name")" = "$(stat -c %Y "$source/new/$name")" ] ||
        report "$name does not carry the patch's modification time" ;;
    script) replaced=$((replaced + 1)) ;;
    *) unchanged=$((unchanged + 1)) ;;
  esac
  cmp -s "$target/Mendra15.2/$name" "$source/old/$name" ||
    report "the backup of $name does not hold the old revision"
done < <(cd "$source/old" && find . -type f | sed 's|^\./||' | sort)
[ ! -e "$target/Mendra15.2/PATCHED" ] || report "the staging folder Mendra15.2/PATCHED was left behind"
[ ! -e "$target/MENDRA2.CMD" ] || report "a recovery script was written"

echo
echo "== Summary"
echo "  files patched:        $patched"
echo "  scripts replaced:     $replaced"
echo "  files unchanged:      $unchanged"
echo "  time taken:           $((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000))) s"
echo "  log:                  $target/Mendra.Log (V:\\VINTREL\\Mendra.Log)"
echo "  backups:              $target/Mendra15.2"
echo
echo "Run it again by hand, with the consent question, on a fresh installation:"
echo "    $here/run.sh $build --install-only"
echo "    $interactive"
if [ "$problems" -ne 0 ]; then
  echo "$problems problem(s) found." >&2
  exit 1
fi
echo "All files are at the new revision."
