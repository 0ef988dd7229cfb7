#!/usr/bin/env python3
"""clang-tidy over every source of a compile database, in parallel.

A source whose preprocessed text, compile flags, .clang-tidy and clang-tidy
version are those of an earlier clean run is not checked again, so a run
after a small change costs seconds.

  tidy.py BUILD_DIR JOBS [SOURCE_REGEX]
Exit status: 0 clean, 1 findings (printed), 2 a source that does not compile.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

ANSI = re.compile(r"\x1b\[[0-9;]*m")
NOISE = re.compile(r"^(\d+ warnings?( and \d+ errors?)? generated\.|Suppressed \d+ warnings.*|"
                   r"Use -header-filter=.*)$")


def tool_version():
    out = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True).stdout
    return out.strip()


def cache_key(entry, salt):
    """Hash of what clang-tidy would see: the preprocessed source and its flags."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # Drop the output, then preprocess to stdout.
    pre, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        pre.append(a)
    result = subprocess.run(pre + ["-E", "-o", "-"], cwd=entry["directory"], capture_output=True)
    if result.returncode != 0:
        return None  # clang-tidy reports why
    digest = hashlib.sha256(salt)
    digest.update(" ".join(args).encode())
    digest.update(result.stdout)
    return digest.hexdigest()


def check(entry, build, salt, cache):
    source = entry["file"]
    key = cache_key(entry, salt)
    if key is not None and os.path.exists(os.path.join(cache, key)):
        return source, 0, ""
    result = subprocess.run(["clang-tidy", "-quiet", "-p", build,
                             "-extra-arg=-Wno-unknown-warning-option", source],
                            capture_output=True, text=True)
    text = "\n".join(line for line in ANSI.sub("", result.stdout + result.stderr).splitlines()
                     if line.strip() and not NOISE.match(line))
    if result.returncode == 0 and key is not None:
        open(os.path.join(cache, key), "w").close()
    return source, result.returncode, text


def main():
    build, jobs = sys.argv[1], int(sys.argv[2])
    only = re.compile(sys.argv[3]) if len(sys.argv) > 3 else None
    root = os.getcwd()
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if only is None or only.search(e["file"])]
    cache = os.path.join(build, "tidy-clean")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        salt = f.read() + tool_version().encode()
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, code, text in pool.map(lambda e: check(e, build, salt, cache), entries):
            if code != 0:
                failed += 1
                print(text.replace(root + "/", "") or f"{source}: clang-tidy failed ({code})", flush=True)
    print(f"clang-tidy: {len(entries)} sources, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
