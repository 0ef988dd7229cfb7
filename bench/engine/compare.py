#!/usr/bin/env python3
"""Apply speed side by side: bench/engine/compare.py BUILD_DIR WORK_DIR PAIR...

PAIR is NAME:OLD:NEW[:ZPF_PATCH]. Without a ZPF patch, one is made with the
current `zpf diff` (kept in WORK_DIR while OLD, NEW and zpf stay the same).
bsdiff, xdelta3 and zstd patches are made the same way. Each round runs
every command of every pair once, in an order that turns from round to
round; the table shows the median wall time of each command and the ratios.
The commands: `zpf apply`; the reference floor (zpf_bench_reference, a
decoder that does only what the format requires); `bspatch`; `xdelta3 -d`;
`zstd -d --patch-from`; and process start-up (`true`). zpf, the floor and
ZPF_BEFORE run from copies in WORK_DIR/bin, made alike (see alike()).

Goals, checked over the pairs named CORPUS (the others are shown only):
zpf/floor within 1.1 as geometric mean and within 1.3 on every pair;
xdelta3 at least 2 and bspatch at least 3 times zpf's time on every pair of
2 MB and more.

Options (environment): ROUNDS (default 7), SKIP_BSDIFF_OVER_MB (default 32:
bsdiff needs some 17 times the file size in memory to encode),
CORPUS (names of the pairs the goals are checked on; default all),
ZPF_BEFORE (another zpf executable, timed beside the current one),
STRACE=1 (also count, once, the bytes each command reads and the reads and
seeks it makes).
"""
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

build, work = sys.argv[1], sys.argv[2]
pairs = [p.split(":") for p in sys.argv[3:]]
rounds = int(os.environ.get("ROUNDS", "7"))
skip_bsdiff_mb = float(os.environ.get("SKIP_BSDIFF_OVER_MB", "32"))
corpus = set(os.environ["CORPUS"].split()) if "CORPUS" in os.environ else None
os.makedirs(work, exist_ok=True)


def alike(path, name):
    """A fresh copy of an executable under test, made as the others are.
    How a file came into the page cache changes the cost of every start of
    it: a program as the linker wrote it (in small pieces) starts some 5-10%
    slower than a copy of it (written in large pieces, as cp and an
    installation write it)."""
    folder = os.path.join(work, "bin")
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, name)
    subprocess.run(["cp", path, target + ".new"], check=True)
    os.replace(target + ".new", target)
    return target


zpf = alike(os.path.join(build, "bin", "zpf"), "zpf")
floor = alike(os.path.join(build, "bin", "zpf_bench_reference"), "zpf_bench_reference")
before = alike(os.environ["ZPF_BEFORE"], "zpf-before") if os.environ.get("ZPF_BEFORE") else None


def fingerprint(*paths):
    h = hashlib.sha1()
    for p in paths:
        with open(p, "rb") as f:
            h.update(hashlib.sha1(f.read()).digest())
    return h.hexdigest()[:12]


def cached(name, kind, inputs, make):
    """The file made by make(path) from inputs, made again only when they change."""
    path = os.path.join(work, f"{name}.{kind}")
    stamp = path + ".stamp"
    key = fingerprint(*inputs)
    if not (os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == key):
        print(f"   making {name}.{kind}", file=sys.stderr, flush=True)
        make(path)
        with open(stamp, "w") as f:
            f.write(key)
    return path


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(argv):
    """Wall seconds of one run, spawn to exit, and its processor seconds
    (user + system: the time on one core, whatever else runs)."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    took = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(argv)}")
    return took, usage.ru_utime + usage.ru_stime


def which(tool):
    path = shutil.which(tool)
    if path is None:
        raise SystemExit(f"{tool} is missing")
    return path


bspatch, bsdiff, xdelta3, zstd, true_tool = map(which, ["bspatch", "bsdiff", "xdelta3", "zstd", "true"])

# Per pair: the commands, each with the output file to remove before it runs.
plans = []
for pair in pairs:
    name, old, new = pair[0], pair[1], pair[2]
    size = os.path.getsize(new)
    if len(pair) > 3:
        zpf_patch = pair[3]
    else:
        zpf_patch = cached(name, "zpf", [zpf, old, new], lambda p: run([zpf, "diff", "--quiet", "--force", old, new, p]))
    out = os.path.join(work, f"{name}.out")
    commands = {
        "zpf apply": [zpf, "apply", "--quiet", zpf_patch, old, out],
        "floor": [floor, zpf_patch, old, out],
    }
    if before:
        commands["zpf before"] = [before, "apply", "--quiet", zpf_patch, old, out]
    if size / 1e6 <= skip_bsdiff_mb:
        bs = cached(name, "bsdiff", [old, new], lambda p: run([bsdiff, old, new, p]))
        commands["bspatch"] = [bspatch, old, out, bs]
    xd = cached(name, "xdelta3", [old, new], lambda p: run([xdelta3, "-e", "-9", "-S", "none", "-f", "-s", old, new, p]))
    commands["xdelta3 -d"] = [xdelta3, "-d", "-f", "-s", old, xd, out]
    zs = cached(name, "zst", [old, new], lambda p: run([zstd, "-q", "-f", "-19", "--long=27", f"--patch-from={old}", new, "-o", p]))
    commands["zstd -d"] = [zstd, "-q", "-d", "-f", "--long=27", f"--patch-from={old}", zs, "-o", out]
    commands["start-up"] = [true_tool]
    # Every tool must rebuild NEW before its time counts.
    expected = open(new, "rb").read()
    for label in ("zpf apply", "floor", "zpf before", "bspatch", "xdelta3 -d", "zstd -d"):
        if label in commands:
            if os.path.exists(out):
                os.unlink(out)
            run(commands[label])
            if open(out, "rb").read() != expected:
                raise SystemExit(f"{label} did not rebuild {name}")
    plans.append((name, size, out, commands))

if os.environ.get("STRACE") == "1":
    print("-- what each command reads (strace, one run)")
    for name, size, out, commands in plans:
        for label, argv in commands.items():
            if label == "start-up":
                continue
            if os.path.exists(out):
                os.unlink(out)
            trace = os.path.join(work, "strace.txt")
            subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=read,pread64,lseek,mmap"] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            text = open(trace).read()
            got = sum(int(m) for m in re.findall(r"^\d+\s+(?:read|pread64)\(.*\)\s+=\s+(\d+)", text, re.M))
            reads = len(re.findall(r"^\d+\s+(?:read|pread64)\(", text, re.M))
            seeks = len(re.findall(r"^\d+\s+lseek\(", text, re.M))
            maps = len(re.findall(r"^\d+\s+mmap\(\S+, \d+, [^,]+, [^,]+, [3-9]", text, re.M))
            print(f"{name:22} {label:13} read {got / 1e6:9.2f} MB = {got / size:6.2f} x NEW "
                  f"in {reads:6} reads, {seeks:6} seeks, {maps} file maps")

times = {(p[0], label): [] for p in plans for label in p[3]}
cpu = {(p[0], label): [] for p in plans for label in p[3]}
for r in range(rounds):
    for name, size, out, commands in plans:
        labels = list(commands)
        turn = r % len(labels)
        for label in labels[turn:] + labels[:turn]:
            if os.path.exists(out):
                os.unlink(out)
            wall, used = timed(commands[label])
            times[(name, label)].append(wall)
            cpu[(name, label)].append(used)
    print(f"   round {r + 1} of {rounds} done", file=sys.stderr, flush=True)


def ms(value):
    return "     n/a" if value is None else f"{value * 1e3:8.2f}"


def ratio(a, b):
    return "   n/a" if a is None or b is None or b == 0 else f"{a / b:6.2f}"


def median(samples, name, label):
    values = samples.get((name, label))
    return statistics.median(values) if values else None


def table(title, samples):
    print(f"-- apply: {title}, median in ms of {rounds} interleaved rounds; ratios of medians")
    extra = f" {'before':>8}" if before else ""
    print(f"{'pair':22} {'NEW MB':>7} {'zpf':>8} {'floor':>8}{extra} {'bspatch':>8} {'xdelta3':>8} {'zstd':>8}"
          f" {'start':>8} {'zpf/flr':>7} {'bsp/zpf':>7} {'xd3/zpf':>7} {'zst/zpf':>7}")
    for name, size, out, commands in plans:
        z, f, zb, b, x, zs, s = (median(samples, name, label) for label in
                                 ("zpf apply", "floor", "zpf before", "bspatch", "xdelta3 -d", "zstd -d", "start-up"))
        extra = f" {ms(zb)}" if before else ""
        print(f"{name:22} {size / 1e6:7.2f} {ms(z)} {ms(f)}{extra} {ms(b)} {ms(x)} {ms(zs)} {ms(s)}"
              f"  {ratio(z, f)}  {ratio(b, z)}  {ratio(x, z)}  {ratio(zs, z)}")


def goals(samples):
    """The goals on the corpus pairs, one verdict line each."""
    checked = [(n, size) for n, size, _, _ in plans if corpus is None or n in corpus]
    if not checked:
        return
    ratios = {n: median(samples, n, "zpf apply") / median(samples, n, "floor") for n, _ in checked}
    geomean = statistics.geometric_mean(ratios.values())
    worst = max(ratios, key=ratios.get)
    verdict = lambda ok: "met" if ok else "MISSED"
    print(f"goal zpf/floor geometric mean <= 1.10 over {len(ratios)} pairs: {geomean:.2f} {verdict(geomean <= 1.1)}")
    print(f"goal zpf/floor <= 1.30 on every pair: worst {ratios[worst]:.2f} ({worst}) {verdict(ratios[worst] <= 1.3)}")
    large = [n for n, size in checked if size >= 2e6]
    for label, want in (("xdelta3 -d", 2.0), ("bspatch", 3.0)):
        got = {n: median(samples, n, label) / median(samples, n, "zpf apply") for n in large
               if median(samples, n, label) is not None}
        if got:
            low = min(got, key=got.get)
            print(f"goal {label}/zpf >= {want:.0f} on every pair of 2 MB and more: lowest {got[low]:.2f} ({low})"
                  f" {verdict(got[low] >= want)}")


table("wall time", times)
table("processor time (user + system)", cpu)
goals(times)
