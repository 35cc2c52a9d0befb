#!/usr/bin/env python3
"""Two builds of matcalc side by side on the same inputs: each case runs the
two programs in turn, best and median of N, with the ratio and a check that
both print the same bytes. For telling whether a change cost speed, on a
machine whose speed swings between runs.

    python3 bench/compare_builds.py OLD_BUILD NEW_BUILD [--runs 7]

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
    args = parser.parse_args()
    programs = [os.path.join(build, "bin", "matcalc") for build in (args.old, args.new)]
    data = os.path.join(args.new, "bench-data")
    os.makedirs(data, exist_ok=True)
    gen = os.path.join(args.new, "bin", "gen_matrix")
    inputs = {}
    for name, n, seed in (("m1", 2000, 1), ("m2", 2000, 2), ("a1", 4000, 3)):
        path = os.path.join(data, "%s_%d.txt" % (name, n))
        if not os.path.exists(path):
            with open(path, "wb") as out:
                subprocess.run([gen, str(n), str(n), str(seed), "-1000", "1000"], stdout=out, check=True)
        inputs[name] = path
    cases = [
        ("mult 2000, all cores", None, ["mult", inputs["m1"], inputs["m2"]], 1),
        ("add 4000, all cores", None, ["add", inputs["a1"], inputs["a1"]], 1),
        ("add 4000, 1 core", "0", ["add", inputs["a1"], inputs["a1"]], 1),
        ("transpose 4000, 2 cores", "0,1", ["transpose", inputs["a1"]], 1),
        ("2x3 example", None, ["mult", "examples/a.txt", "examples/at.txt"], 20),
    ]
    print("cores: %d   best and median of the runs, old and new in turn" % len(os.sched_getaffinity(0)))
    for label, cpus, operands, repeat in cases:
        times = [[], []]
        outs = [os.path.join(data, "compare_%d.txt" % i) for i in range(2)]
        for _ in range(args.runs * repeat):
            for i, program in enumerate(programs):
                command = (["taskset", "-c", cpus] if cpus else []) + [program] + operands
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
