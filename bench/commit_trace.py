#!/usr/bin/env python3
"""Reads a `perf trace` of salvo-server's pwrite64/fdatasync/fsync calls
(bench/trace.sh makes one) and prints where the committer's time went.

The committer is the thread with the most fdatasync calls. One commit cycle
runs from the end of a commit's fdatasync to the end of the next one:
  gap     fdatasync end -> the next commit's first write: frames handed out,
          the tree told, the next batch taken and encoded
  writes  first write -> fdatasync start (the commit's record: one pwrite64)
  sync    the fdatasync itself
A commit is one pwrite64 of its record; more writes in a cycle mean the
committer made a log segment itself (none was ready). Slow cycles are
classed by the other threads' syncs (folds, segments made) that overlapped
them.
"""
import bisect
import collections
import re
import sys

LINE = re.compile(r"\s*([\d.]+) \(\s*([\d.]+) ms\): (\S+)/(\d+) (\w+)\(fd: (\d+)")
# A call that another thread's event interrupted is printed twice: its start
# ("fdatasync(fd: 7) ...", no duration) and, later, its end with the start
# time and the duration ("... [continued]: fdatasync()) = 0"). Slow calls are
# the ones most often split so.
STARTED = re.compile(r"\s*([\d.]+) \(\s*\): (\S+)/(\d+) (\w+)\(fd: (\d+).*\.\.\.\s*$")
CONTINUED = re.compile(r"\s*([\d.]+) \(\s*([\d.]+) ms\): (\S+)/(\d+)\s+\.\.\. \[continued\]: (\w+)\(")


def quantiles(name, values):
    if not values:
        return
    d = sorted(values)
    q = lambda p: d[min(len(d) - 1, int(p * len(d)))]
    print(f"  {name:<34} {len(d):6d}  p50 {q(.5):7.3f}  p99 {q(.99):7.3f}  p99.9 {q(.999):8.3f}  max {d[-1]:8.3f} ms")


def main(path, slow_ms=2.0):
    calls = []  # (start ms, duration ms, tid, syscall, fd)
    started = {}  # (tid, syscall) -> fd of a call whose end comes later
    for line in open(path):
        m = LINE.match(line)
        if m:
            calls.append((float(m[1]), float(m[2]), m[4], m[5], int(m[6])))
            continue
        m = STARTED.match(line)
        if m:
            started[(m[3], m[4])] = int(m[5])
            continue
        m = CONTINUED.match(line)
        if m and (m[4], m[5]) in started:
            calls.append((float(m[1]), float(m[2]), m[4], m[5], started.pop((m[4], m[5]))))
    calls.sort()
    if not calls:
        sys.exit(f"{path}: no complete calls")
    syncs = collections.Counter(c[2] for c in calls if c[3] == "fdatasync")
    committer = max(syncs, key=syncs.get)
    span = calls[-1][0] - calls[0][0]
    print(f"{span / 1000:.1f} s traced; the committer is thread {committer}")
    per = collections.defaultdict(list)
    for c in calls:
        per[("committer" if c[2] == committer else "thread " + c[2], c[3], c[4])].append(c[1])
    for (who, call, fd), d in sorted(per.items()):
        quantiles(f"{who} {call} fd {fd}", d)

    cycles = []  # dict: end, gap, writes, sync, writes_n (pwrite64 calls)
    last_end = None
    cur = None
    for c in calls:
        if c[2] != committer:
            continue
        if c[3] == "pwrite64" and last_end is not None:
            if cur is None:
                cur = {"first": c[0], "writes_n": 0}
            cur["writes_n"] += 1
        elif c[3] == "fdatasync":
            end = c[0] + c[1]
            if cur is not None:
                cycles.append({"end": end, "gap": cur["first"] - last_end, "writes": c[0] - cur["first"],
                               "sync": c[1], "writes_n": cur["writes_n"], "total": end - last_end})
            last_end = end
            cur = None
    if not cycles:
        sys.exit("no commit cycles")
    print(f"commit cycles: {len(cycles)} ({len(cycles) / span * 1000:.0f}/s)")
    for k in ("total", "gap", "writes", "sync"):
        quantiles(k, [c[k] for c in cycles])
    print("  share of the committer's time: " + ", ".join(
        f"{k} {sum(c[k] for c in cycles) / sum(c['total'] for c in cycles):.0%}" for k in ("gap", "writes", "sync")))

    print("by writes a commit:")
    groups = collections.defaultdict(list)
    for c in cycles:
        f = c["writes_n"]
        groups[f if f < 10 else f // 10 * 10].append(c["total"])
    for f in sorted(groups):
        d = sorted(groups[f])
        label = f"{f}" if f < 10 else f"{f}-{f + 9}"
        print(f"  {label:>7} writes: {len(d):6d} cycles, p50 {d[len(d) // 2]:.2f}  max {d[-1]:.2f} ms")

    other = sorted((c[0], c[0] + c[1], c[4]) for c in calls if c[2] != committer and c[3] in ("fsync", "fdatasync"))
    slow = [c for c in cycles if c["total"] > slow_ms]
    print(f"cycles over {slow_ms} ms: {len(slow)}, {sum(c['total'] for c in slow):.0f} ms")
    classes = collections.Counter()
    time = collections.Counter()
    for c in slow:
        begin = c["end"] - c["total"]
        fds = sorted({o[2] for o in other if o[0] < c["end"] and o[1] > begin})
        big = "several writes" if c["writes_n"] > 1 else "one write"
        key = f"{big}, " + ("beside another thread's sync (fd " + ",".join(map(str, fds)) + ")" if fds else "alone")
        classes[key] += 1
        time[key] += c["total"]
    for k in sorted(classes, key=lambda k: -time[k]):
        print(f"  {k:<52} {classes[k]:5d} cycles, {time[k]:7.1f} ms")
    share = lambda key: sum(c[key] for c in slow) / max(1e-9, sum(c["total"] for c in slow))
    print(f"  of their time: gap {share('gap'):.0%}, writes {share('writes'):.0%}, sync {share('sync'):.0%}")
    big = [round(c["end"]) for c in cycles if c["writes_n"] > 1]
    if big:
        print("  commits of several writes end at (ms):", big[:30], "..." if len(big) > 30 else "")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: commit_trace.py TRACE [SLOW_MS]")
    main(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 2.0)
