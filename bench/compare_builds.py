#!/usr/bin/env python3
"""Two builds of matcalc side by side on the same inputs: each case runs the
two programs in turn, best and median of N, with the ratio and a check that
both print the same bytes. For telling whether a change cost speed, on a
machine whose speed swings between runs. The two take turns in either order,
old first in one round and new first in the next: a run that follows another
finds that one's freed memory and page cache at hand, which favours the
second of a fixed pair at the largest sizes. --pause sleeps before every run,
for how a run fares after a pause on a VM whose host takes freed memory back
within seconds (fresh pages there cost many times more).

    python3 bench/compare_builds.py OLD_BUILD NEW_BUILD [--runs 7] [--pause 3] [--cpus 0] [--large]

--cpus runs every case on those CPUs alone (as taskset -c takes them), in
place of each case's own; --large adds the product of two 8000 x 8000
matrices (two 510 MB inputs, some 1.5 GB of memory a run).

Inputs are made with NEW_BUILD's gen_matrix under NEW_BUILD/bench-data.
"""
import argparse
import os
import subprocess
import time


def timed(command, out_path):
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        subprocess.run(command, stdout=out, check=True)
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--only", help="the cases whose label contains one of these words (comma-separated)")
    parser.add_argument("--pause", type=float, default=0, help="seconds to sleep before each run")
    parser.add_argument("--cpus", help="run every case on these CPUs alone (taskset -c), in place of its own")
    parser.add_argument("--large", action="store_true", help="add mult 8000 (two 510 MB inputs)")
    args = parser.parse_args()
    programs = [os.path.join(build, "bin", "matcalc") for build in (args.old, args.new)]
    data = os.path.join(args.new, "bench-data")
    os.makedirs(data, exist_ok=True)
    gen = os.path.join(args.new, "bin", "gen_matrix")
    inputs = {}
    small, whole = ("-1000", "1000"), ("-2147483648", "2147483647")
    for name, n, seed, (low, high) in (("m1", 2000, 1, small), ("m2", 2000, 2, small), ("a1", 4000, 3, small),
                                       ("mi1", 2000, 11, whole), ("mi2", 2000, 12, whole),
                                       ("ai1", 4000, 23, whole), ("s1", 1200, 31, small), ("s2", 300, 32, small),
                                       ("s3", 160, 33, small), ("s4", 200, 34, small), ("s5", 500, 35, small),
                                       ("s6", 700, 36, small)) + ((("l1", 8000, 41, small), ("l2", 8000, 42, small))
                                                                   if args.large else ()):
        path = os.path.join(data, "%s_%d.txt" % (name, n))
        if not os.path.exists(path):
            with open(path, "wb") as out:
                subprocess.run([gen, str(n), str(n), str(seed), low, high], stdout=out, check=True)
        inputs[name] = path
    only = args.only.split(",") if args.only else None
    cases = [
        ("mult 2000, all cores", None, ["mult", inputs["m1"], inputs["m2"]], 1),
    ] + ([("mult 8000, all cores", None, ["mult", inputs["l1"], inputs["l2"]], 1)] if args.large else []) + [
        ("add 4000, all cores", None, ["add", inputs["a1"], inputs["a1"]], 1),
        ("add 4000, 1 core", "0", ["add", inputs["a1"], inputs["a1"]], 1),
        ("transpose 4000, 2 cores", "0,1", ["transpose", inputs["a1"]], 1),
        ("int range: mult 2000", None, ["mult", inputs["mi1"], inputs["mi2"]], 1),
        ("int range: add 4000", None, ["add", inputs["ai1"], inputs["ai1"]], 1),
        ("int range: add 4000, 1 core", "0", ["add", inputs["ai1"], inputs["ai1"]], 1),
        # Sizes where a few workers start: each phase's least share decides.
        ("few workers: add 500", None, ["add", inputs["s5"], inputs["s5"]], 5),
        ("few workers: transpose 700", None, ["transpose", inputs["s6"]], 5),
        ("few workers: add 1200", None, ["add", inputs["s1"], inputs["s1"]], 5),
        ("few workers: transpose 1200", None, ["transpose", inputs["s1"]], 5),
        ("few workers: mult 160", None, ["mult", inputs["s3"], inputs["s3"]], 5),
        ("few workers: mult 200", None, ["mult", inputs["s4"], inputs["s4"]], 5),
        ("few workers: mult 300", None, ["mult", inputs["s2"], inputs["s2"]], 5),
        ("2x3 example", None, ["mult", "examples/a.txt", "examples/at.txt"], 20),
    ]
    if args.cpus:
        print("every case on CPUs %s alone" % args.cpus)
    print("cores: %d   best and median of the runs, old and new in turn%s" %
          (len(os.sched_getaffinity(0)), ", %g s of pause before each" % args.pause if args.pause else ""))
    for label, cpus, operands, repeat in cases:
        if only and not any(word in label for word in only):
            continue
        times = [[], []]
        outs = [os.path.join(data, "compare_%d.txt" % i) for i in range(2)]
        for round in range(args.runs * repeat):
            for i in (0, 1) if round % 2 == 0 else (1, 0):
                on = args.cpus or cpus
                command = (["taskset", "-c", on] if on else []) + [programs[i]] + operands
                time.sleep(args.pause)
                times[i].append(timed(command, outs[i]))
        with open(outs[0], "rb") as a, open(outs[1], "rb") as b:
            same = a.read() == b.read()
        best = [min(t) for t in times]
        median = [sorted(t)[len(t) // 2] for t in times]
        print("%-24s old %8.2f / %8.2f ms   new %8.2f / %8.2f ms   new/old %.2f / %.2f   %s" %
              (label, best[0] * 1e3, median[0] * 1e3, best[1] * 1e3, median[1] * 1e3, best[1] / best[0],
               median[1] / median[0], "same bytes" if same else "OTHER BYTES"))


if __name__ == "__main__":
    main()
