#!/usr/bin/env python3
"""Names the allocation sites that dispatch_bench's server wrote (ORVEX_BENCH_ALLOC_SITES).

  alloc_sites.py FILE CALLS [MIN_PER_CALL] [--group]

Prints each call stack that allocated at least MIN_PER_CALL (default 0.5) times per call, as
allocations per call and its frames (innermost first, the allocator's own frames left out),
then the total per call of the sites printed. With --group, sites are summed by their innermost
framework frame (or, for the library's own, by their first frame) instead.
"""
import bisect
import collections
import subprocess
import sys

SKIP = ("Record", "Note", "malloc", "calloc", "realloc", "operator new", "memalign", "posix_memalign",
        "aligned_alloc", "gpr_malloc", "gpr_zalloc", "__libc_")


def main():
    args = [a for a in sys.argv[1:] if a != "--group"]
    group = "--group" in sys.argv
    path, calls = args[0], float(args[1])
    min_per_call = float(args[2]) if len(args) > 2 else 0.5
    sites, maps = [], []
    for line in open(path):
        if line.startswith("site "):
            parts = line.split()
            sites.append((int(parts[1]), [int(a, 16) for a in parts[2:]]))
        elif line.startswith("map "):
            f = line.split()
            if len(f) < 7 or "x" not in f[2]:
                continue
            lo, hi = (int(x, 16) for x in f[1].split("-"))
            maps.append((lo, hi, int(f[3], 16), f[6]))
    maps.sort()
    starts = [m[0] for m in maps]
    wanted = [s for s in sites if s[0] / calls >= min_per_call]
    by_obj = collections.defaultdict(set)
    for _, frames in wanted:
        for a in frames:
            i = bisect.bisect_right(starts, a) - 1
            if i >= 0 and a < maps[i][1]:
                by_obj[i].add(a)
    names = {}
    for i, addrs in by_obj.items():
        lo, _, off, obj = maps[i]
        addrs = sorted(addrs)
        out = subprocess.run(["addr2line", "-f", "-C", "-e", obj] + [hex(a - 1 - lo + off) for a in addrs],
                             capture_output=True, text=True).stdout.splitlines()
        for k, a in enumerate(addrs):
            fn = out[2 * k] if 2 * k < len(out) else "??"
            names[a] = fn if fn != "??" else f"{obj.rsplit('/', 1)[-1]}+{a - lo + off:#x}"
    total = 0.0
    groups = collections.Counter()
    for count, frames in sorted(wanted, key=lambda s: -s[0]):
        shown = [names.get(a, hex(a)) for a in frames]
        while shown and any(shown[0].startswith(s) or s in shown[0].split("(")[0] for s in SKIP):
            shown.pop(0)
        total += count / calls
        if group:
            own = [f for f in shown if f.startswith("orvex::") or f.startswith("Framework::")]
            groups[(own[0] if own else (shown[0] if shown else "?"))[:150]] += count / calls
        else:
            print(f"{count / calls:6.2f}  " + "\n        ".join(f[:160] for f in shown[:12]))
    for name, per in groups.most_common():
        print(f"{per:6.2f}  {name}")
    print(f"{total:6.2f}  total per call of the sites shown")


if __name__ == "__main__":
    main()
