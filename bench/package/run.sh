#!/usr/bin/env bash
# The size of an update as a user downloads it, and what storing it
# compressed costs the export:
#
#   bench/package/run.sh [BUILD_DIR] [RUNS] [BEFORE_BUILD_DIR]
#
# Sizes: for every pair of the corpus (bench/corpus/NAME.old, NAME.new) and
# for the demo trees, the bytes mendra-pack stores for the patches (each pair
# packed as the one patched file of an installation) against the patches of
# bsdiff, `xdelta3 -9 -S lzma`, `zstd -19 --long=27 --patch-from` and bsdiff
# followed by `xz -9`. Goals: the stored bytes at most 1.0x bsdiff's over the
# corpus and 1.2x per pair (geometric mean). Each pair's utility is run
# (mendra-pack --check), so every patch, stored as streams or otherwise,
# comes back exactly and makes NEW; the method column names how the patch is
# stored.
#
# Time: the demo update stopped right after its export phase (the first
# installed file to be checked is not the old revision), with the package
# compressed (version 4 bundle, as mendra-pack writes it), stored as it is
# (version 2, as packers wrote it before) and every resource in LZMA2
# (bundle.py lzma2: what the packer's rule of using LZMA2 only where it saves
# 1/16 of zstd's bytes avoids), in RUNS interleaved rounds (default 11): the
# median processor time (user + system) and wall time of each, the middle
# half of the processor times (25th to 75th percentile) and the median of
# each round's ratio to stored as it is, which cancels load that changes
# between rounds; and the page faults of a run, which on a virtual machine
# can cost tens of microseconds each and, unlike the times, do not scatter.
# Goal: at most 10% slower than stored as it is. The stub's size is printed too. With
# BEFORE_BUILD_DIR, the demo update as that build's packer and stub make it
# is timed in the same rounds ("before"), and its stored bytes printed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-11}"
before="${3:-}"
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

# How a utility's bundle stores its resources: "largest" names the method of
# the largest resource (a pair's one patch), "counts" counts each method.
methods() { # image largest|counts
  python3 -c '
import struct, sys
names = ["stored", "zstd", "LZMA2", "streams"]
image = open(sys.argv[1], "rb").read()
version, count = struct.unpack_from("<II", image, len(image) - 24)
width = {3: 32, 4: 36}[version]
table = len(image) - 32 - width * count
entries = [struct.unpack_from("<8I", image, table + width * i) for i in range(count)]
if sys.argv[2] == "largest":
    print(names[max(entries, key=lambda e: e[6])[5]])
else:
    print(" ".join("%d %s" % (sum(e[5] == m for e in entries), n) for m, n in enumerate(names)))' "$1" "$2"
}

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

printf '%-22s %10s %9s %9s %6s %9s %9s %9s %9s %6s %s\n' pair NEW zpf stored ratio bsdiff xdelta3 zstd bsdiff+xz vs-bsd method
rows="$work/rows"
: >"$rows"
report() { # name new zpf stored bsdiff xdelta3 zstd bsdiffxz [method]
  printf '%-22s %10s %9s %9s %5.1f%% %9s %9s %9s %9s %5.2fx %s\n' "$1" "$2" "$3" "$4" \
    "$(echo "$4 $3" | awk '{ print 100 * $1 / $2 }')" "$5" "$6" "$7" "$8" "$(echo "$4 $5" | awk '{ print $1 / $2 }')" \
    "${9:-}"
}

if [ -f "$corpus/pairs.txt" ]; then
  while read -r pair; do
    [ -n "$pair" ] && [ -f "$corpus/$pair.old" ] || continue
    rm -rf "$work/old" "$work/new" "$work/out"
    mkdir -p "$work/old" "$work/new"
    cp "$corpus/$pair.old" "$work/old/VNTLCOMN.DLL"
    cp "$corpus/$pair.new" "$work/new/VNTLCOMN.DLL"
    scripts "$work/new"
    "$bin/mendra-pack" --force --check --stub "$bin/mendra" --out "$work/out" --old "$work/old" --new "$work/new" >"$work/table"
    read -r zpf stored < <(awk '$1 == "VNTLCOMN.DLL" { print $4, $5 }' "$work/table")
    read -r b x z bx < <(peers "$corpus/$pair.old" "$corpus/$pair.new")
    new=$(size_of "$corpus/$pair.new")
    method=$(methods "$work/out" largest)
    report "$pair" "$new" "$zpf" "$stored" "$b" "$x" "$z" "$bx" "$method"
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
report "demo (all patches)" "$demo_new" "$demo_zpf" "$demo_stored" "${sums[@]}" \
  "$(methods "$work/mendra-v3" counts)"
grep '^the utility:' "$work/table"
kinds="v2 v3 lzma2"
if [ -n "$before" ]; then
  "$before/bin/mendra-pack" --force --stub "$before/bin/mendra" --out "$work/mendra-before" --old "$old" \
    --new "$new" >"$work/table-before"
  printf 'before (%s): %s\n' "$before" "$(awk '$1 == "total" { print "stored", $5 }' "$work/table-before")"
  kinds="$kinds before"
fi

# Export time, compressed against stored as it is.
python3 "$here/bundle.py" v2 "$bin/mendra" "$work/package" "$work/mendra-v2"
python3 "$here/bundle.py" lzma2 "$bin/mendra" "$work/package" "$work/mendra-lzma2"
printf 'stub %s bytes; utility with the package compressed %s bytes, stored as it is %s bytes, all in LZMA2 %s bytes\n' \
  "$(size_of "$bin/mendra")" "$(size_of "$work/mendra-v3")" "$(size_of "$work/mendra-v2")" \
  "$(size_of "$work/mendra-lzma2")"
mkdir -p "$work/drive"
cp -a "$old" "$work/drive/VINTREL"
first=$(awk -F'\t' 'NR == FNR { patched[$1] = 1; next } ($1 in patched) { print $2; exit }' \
  <(ls "$work/package" | sed -n 's/\.zpf$//p') <("$bin/mendra-pack" --list))
printf 'x' >>"$work/drive/VINTREL/${first//\\//}"  # not the old revision: the run stops after the export
# Two runs of a utility: "processor-ms wall-ms faults", the processor time
# and page faults as perf counts them (0 without perf), the wall time of a
# run without perf.
now_ns() { date +%s%N; }
run_once() {
  local start end cpu=0 faults=0
  if command -v perf >/dev/null; then
    (cd "$work/drive" && OS2_DRIVE_V="$work/drive" LIBPATH='V:\VINTREL' \
      perf stat -x, -e task-clock,page-faults -o "$work/perf" "$1" /U >/dev/null 2>&1) || true
    cpu=$(awk -F, '/task-clock/ { print $1 }' "$work/perf")
    faults=$(awk -F, '/page-faults/ { print $1 }' "$work/perf")
  fi
  start=$(now_ns)
  (cd "$work/drive" && OS2_DRIVE_V="$work/drive" LIBPATH='V:\VINTREL' "$1" /U >/dev/null 2>&1) || true
  end=$(now_ns)
  echo "$cpu $(( (end - start) / 1000 )) $faults" | awk '{ printf "%.2f %.2f %d", $1, $2 / 1000, $3 }'
}
grep -q "Exporting patch for file" < <(cd "$work/drive" && OS2_DRIVE_V="$work/drive" LIBPATH='V:\VINTREL' \
  "$work/mendra-v3" /U 2>&1 || true) || { echo "bench/package: the demo update did not run" >&2; exit 1; }
times="$work/times"
: >"$times"
for round in $(seq "$runs"); do
  for kind in $kinds; do echo "$kind $(run_once "$work/mendra-$kind") $round" >>"$times"; done
done
median() { # kind column
  awk -v k="$1" -v c="$2" '$1 == k { print $c }' "$times" | sort -n |
    awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] }'
}
cpu_v2=$(median v2 2); cpu_v3=$(median v3 2); cpu_lzma2=$(median lzma2 2)
wall_v2=$(median v2 3); wall_v3=$(median v3 3); wall_lzma2=$(median lzma2 3)
change() { echo "$1 $2" | awk '{ printf "%+.1f%%", 100 * ($1 / $2 - 1) }'; }
quartiles() { # kind: the 25th and 75th percentile of the processor times
  awk -v k="$1" '$1 == k { print $2 }' "$times" | sort -n |
    awk '{ t[NR] = $1 } END { printf "%.1f-%.1f", t[int(NR / 4) + 1], t[int((3 * NR + 3) / 4)] }'
}
ratio() { # kind: the median of each round's processor time against stored as it is
  awk -v k="$1" '$1 == "v2" { base[$5] = $2 } $1 == k { mine[$5] = $2 }
    END { for (r in mine) if (base[r] > 0) print mine[r] / base[r] }' "$times" | sort -n |
    awk '{ t[NR] = $1 } END { printf "%+.1f%%", 100 * (t[int((NR + 1) / 2)] - 1) }'
}
spread() { # kind
  printf '%s ms (middle half %s ms, per round %s, %s page faults)' "$(median "$1" 2)" "$(quartiles "$1")" \
    "$(ratio "$1")" "$(median "$1" 4 | cut -d. -f1)"
}
if [ -n "$before" ]; then
  printf 'demo export, before: processor %s ms (%s against stored), wall %s ms\n' "$(median before 2)" \
    "$(change "$(median before 2)" "$cpu_v2")" "$(median before 3)"
fi
printf 'demo update up to the end of its export, processor time: stored %s ms, compressed %s ms (%s; goal at most +10%%), all in LZMA2 %s ms (%s)\n' \
  "$cpu_v2" "$cpu_v3" "$(change "$cpu_v3" "$cpu_v2")" "$cpu_lzma2" "$(change "$cpu_lzma2" "$cpu_v2")"
printf '  wall time: stored %s ms, compressed %s ms (%s), all in LZMA2 %s ms (%s)\n' \
  "$wall_v2" "$wall_v3" "$(change "$wall_v3" "$wall_v2")" "$wall_lzma2" "$(change "$wall_lzma2" "$wall_v2")"
for kind in $kinds; do printf '  %-7s %s\n' "$kind" "$(spread "$kind")"; done
