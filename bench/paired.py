#!/usr/bin/env python3
# Paired, interleaved timing of two builds of uvcflags on one hive folder
# whose flags are set already (a run with nothing to write), for telling
# whether a change pays on a machine shared with other work: A and B run
# alternately (A first in even pairs, B first in odd ones), and the median
# and interquartile range of B - A are printed, in wall time and in CPU
# time (user + system), beside each side's own.
#
#   bench/paired.py A B FOLDER PAIRS
import os, resource, statistics, subprocess, sys, time
a, b, folder, pairs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
env = dict(os.environ, UVCFLAGS_HIVE_DIR=folder)
cpu = {}
def run(binary):
    u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    r = subprocess.run([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = time.perf_counter() - t
    u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu.setdefault(binary, []).append(u1.ru_utime + u1.ru_stime - u0.ru_utime - u0.ru_stime)
    if r.returncode != 0: sys.exit(f"{binary}: exit {r.returncode}")
    return d
run(a); run(b)  # warm
ta, tb, diff = [], [], []
for i in range(pairs):
    order = (a, b) if i % 2 == 0 else (b, a)
    got = {x: run(x) for x in order}
    ta.append(got[a]); tb.append(got[b]); diff.append(got[b] - got[a])
def q(v):
    s = sorted(v); n = len(s)
    return s[n // 4], statistics.median(s), s[(3 * n) // 4]
qa, qb, qd = q(ta), q(tb), q(diff)
wins = sum(1 for d in diff if d < 0)
print(f"A {qa[1]*1000:.1f} ms [{qa[0]*1000:.1f}-{qa[2]*1000:.1f}]  "
      f"B {qb[1]*1000:.1f} ms [{qb[0]*1000:.1f}-{qb[2]*1000:.1f}]  "
      f"B-A median {qd[1]*1000:+.1f} ms [{qd[0]*1000:+.1f}..{qd[2]*1000:+.1f}]  B faster in {wins}/{pairs}")
ca, cb = q(cpu[a][1:]), q(cpu[b][1:])
cd = q([y - x for x, y in zip(cpu[a][1:], cpu[b][1:])])
print(f"  cpu: A {ca[1]*1000:.1f} ms [{ca[0]*1000:.1f}-{ca[2]*1000:.1f}]  B {cb[1]*1000:.1f} ms [{cb[0]*1000:.1f}-{cb[2]*1000:.1f}]  B-A {cd[1]*1000:+.1f} ms [{cd[0]*1000:+.1f}..{cd[2]*1000:+.1f}]")
