#!/usr/bin/env bash
# The size of an update as a user downloads it, and what storing it
# compressed costs the export:
#
#   bench/package/run.sh [BUILD_DIR] [RUNS]
#
# Sizes: for every pair of the corpus (bench/corpus/NAME.old, NAME.new) and
# for the demo trees, the bytes mendra-pack stores for the patches (each pair
# packed as the one patched file of an installation) against the patches of
# bsdiff, `xdelta3 -9 -S lzma`, `zstd -19 --long=27 --patch-from` and bsdiff
# followed by `xz -9`. Goals: the stored bytes at most 1.0x bsdiff's over the
# corpus and 1.2x per pair (geometric mean).
#
# Time: the demo update stopped right after its export phase (the first
# installed file to be checked is not the old revision), with the package
# compressed (version 3 bundle, as mendra-pack writes it) and stored as it is
# (version 2, as packers wrote it before), the median of RUNS runs (default
# 11) each. Goal: at most 10% slower. The stub's size is printed too.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-11}"
bin="$build/bin"
corpus="$root/bench/corpus"
for tool in demo-gen zpf mendra-pack mendra; do
  [ -x "$bin/$tool" ] || { echo "bench/package: $bin/$tool is not built" >&2; exit 1; }
done
for tool in bsdiff xdelta3 zstd xz; do
  command -v "$tool" >/dev/null || { echo "bench/package: $tool is missing" >&2; exit 1; }
done
work="$(mktemp -d "$build/bench-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

size_of() { stat -c %s "$1"; }

# Peers' patch sizes of one file pair: bsdiff xdelta3 zstd bsdiff+xz.
peers() {
  local old=$1 new=$2 p="$work/peer"
  bsdiff "$old" "$new" "$p.bsdiff"
  xdelta3 -9 -S lzma -f -e -s "$old" "$new" "$p.vcdiff"
  zstd -q -f -19 --long=27 --patch-from="$old" "$new" -o "$p.zst" 2>/dev/null
  xz -9 -c "$p.bsdiff" >"$p.bsdiff.xz"
  echo "$(size_of "$p.bsdiff") $(size_of "$p.vcdiff") $(size_of "$p.zst") $(size_of "$p.bsdiff.xz")"
}

# Six scripts, which every package carries.
scripts() {
  local tree=$1
  "$bin/mendra-pack" --list | awk -F'\t' '$1 >= 10000 { print $2 }' | while read -r name; do
    printf '/* REXX */\r\nsay "%s"\r\n' "$name" >"$tree/$name"
  done
}

printf '%-22s %10s %9s %9s %6s %9s %9s %9s %9s %6s\n' pair NEW zpf stored ratio bsdiff xdelta3 zstd bsdiff+xz vs-bsd
rows="$work/rows"
: >"$rows"
report() { # name new zpf stored bsdiff xdelta3 zstd bsdiffxz
  printf '%-22s %10s %9s %9s %5.1f%% %9s %9s %9s %9s %5.2fx\n' "$1" "$2" "$3" "$4" \
    "$(echo "$4 $3" | awk '{ print 100 * $1 / $2 }')" "$5" "$6" "$7" "$8" "$(echo "$4 $5" | awk '{ print $1 / $2 }')"
}

if [ -f "$corpus/pairs.txt" ]; then
  while read -r pair; do
    [ -n "$pair" ] && [ -f "$corpus/$pair.old" ] || continue
    rm -rf "$work/old" "$work/new" "$work/out"
    mkdir -p "$work/old" "$work/new"
    cp "$corpus/$pair.old" "$work/old/VNTLCOMN.DLL"
    cp "$corpus/$pair.new" "$work/new/VNTLCOMN.DLL"
    scripts "$work/new"
    "$bin/mendra-pack" --force --stub "$bin/mendra" --out "$work/out" --old "$work/old" --new "$work/new" >"$work/table"
    read -r zpf stored < <(awk '$1 == "VNTLCOMN.DLL" { print $4, $5 }' "$work/table")
    read -r b x z bx < <(peers "$corpus/$pair.old" "$corpus/$pair.new")
    new=$(size_of "$corpus/$pair.new")
    report "$pair" "$new" "$zpf" "$stored" "$b" "$x" "$z" "$bx"
    echo "$pair $new $zpf $stored $b $x $z $bx" >>"$rows"
  done <"$corpus/pairs.txt"
  awk '{ n++; for (i = 2; i <= 8; i++) s[i] += $i; g += log($4 / $5); gz += log($3 / $5) }
       END { if (n == 0) exit
             printf "%-22s %10d %9d %9d %5.1f%% %9d %9d %9d %9d %5.2fx\n", "corpus total", s[2], s[3], s[4],
                    100 * s[4] / s[3], s[5], s[6], s[7], s[8], s[4] / s[5]
             printf "stored vs bsdiff over the corpus: %.2fx (goal 1.0x); per pair, geometric mean: %.2fx (goal 1.2x); raw ZPF: %.2fx, %.2fx\n",
                    s[4] / s[5], exp(g / n), s[3] / s[5], exp(gz / n)
             printf "stored vs bsdiff+xz -9: %.2fx; vs xdelta3 -9 -S lzma: %.2fx; vs zstd -19 --long=27: %.2fx\n",
                    s[4] / s[8], s[4] / s[6], s[4] / s[7] }' "$rows"
else
  echo "(no corpus in $corpus: bench/encoder/fetch-corpus.sh fetches it)"
fi

# The demo trees: the whole package against the peers over the changed files.
"$bin/demo-gen" --out "$work/trees" >/dev/null
old="$work/trees/old"
new="$work/trees/new"
"$bin/mendra-pack" --force --stub "$bin/mendra" --out "$work/mendra-v3" --old "$old" --new "$new" \
  --package "$work/package" >"$work/table"
read -r demo_new demo_zpf demo_stored < <(awk '$1 == "total" { print $3, $4, $5 }' "$work/table")
sums=(0 0 0 0)
while IFS= read -r name; do
  cmp -s "$old/$name" "$new/$name" && continue
  read -r -a sizes < <(peers "$old/$name" "$new/$name")
  for i in 0 1 2 3; do sums[i]=$(( sums[i] + sizes[i] )); done
done < <(cd "$old" && find . -type f | sed 's|^\./||' | sort)
report "demo (all patches)" "$demo_new" "$demo_zpf" "$demo_stored" "${sums[@]}"
grep '^the utility:' "$work/table"

# Export time, compressed against stored as it is.
python3 "$here/v2bundle.py" "$bin/mendra" "$work/package" "$work/mendra-v2"
printf 'stub %s bytes; utility with the package compressed %s bytes, stored as it is %s bytes\n' \
  "$(size_of "$bin/mendra")" "$(size_of "$work/mendra-v3")" "$(size_of "$work/mendra-v2")"
mkdir -p "$work/drive"
cp -a "$old" "$work/drive/VINTREL"
first=$(awk -F'\t' 'NR == FNR { patched[$1] = 1; next } ($1 in patched) { print $2; exit }' \
  <(ls "$work/package" | sed -n 's/\.zpf$//p') <("$bin/mendra-pack" --list))
printf 'x' >>"$work/drive/VINTREL/${first//\\//}"  # not the old revision: the run stops after the export
now_ns() { date +%s%N; }
median_ms() { # utility
  local times=()
  for _ in $(seq "$runs"); do
    local start
    start=$(now_ns)
    (cd "$work/drive" && OS2_DRIVE_V="$work/drive" LIBPATH='V:\VINTREL' "$1" /U >/dev/null) || true
    times+=($(( $(now_ns) - start )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1e6 }'
}
grep -q "Exporting patch for file" < <(cd "$work/drive" && OS2_DRIVE_V="$work/drive" LIBPATH='V:\VINTREL' \
  "$work/mendra-v3" /U 2>&1 || true) || { echo "bench/package: the demo update did not run" >&2; exit 1; }
before=$(median_ms "$work/mendra-v2")
after=$(median_ms "$work/mendra-v3")
printf 'demo update up to the end of its export: stored %s ms, compressed %s ms (%s; goal at most +10%%)\n' \
  "$before" "$after" "$(echo "$after $before" | awk '{ printf "%+.1f%%", 100 * ($1 / $2 - 1) }')"
