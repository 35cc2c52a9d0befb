#!/usr/bin/env python3
"""End-to-end timings of matcalc against the straightforward implementation
and, where installed, numpy: best-of-N wall time, ratios, GFLOP/s and peak
memory, with the core count. Every program's output must be byte-identical.

    python3 bench/matcalc_bench.py [--build build/release] [--runs 5] [--quick]
    python3 bench/matcalc_bench.py --sweep bench/sweep.png [--sizes 500,1000,2000,4000,8000]

--sweep times add, mult and transpose over the sizes, each beside its floors
(reading both files, the product kernel, writing the result), with numpy and
the straightforward program where a run of theirs takes under a minute, and
draws them (matplotlib, where some python3 on the machine has it).
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

NUMPY_SCRIPT = r'''
import sys, numpy as np
op, a_path, b_path, out_path = sys.argv[1:5]
a = np.loadtxt(a_path, skiprows=1, ndmin=2)
b = np.loadtxt(b_path, skiprows=1, ndmin=2)
r = a @ b if op == "mult" else a + b
with open(out_path, "w") as out:
    out.write("%d %d\n" % r.shape)
    np.savetxt(out, r, fmt="%g", delimiter=" ", newline=" \n")
'''


def find_numpy_python():
    for python in ("/usr/bin/python3", sys.executable):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import numpy"], capture_output=True).returncode == 0:
            return python
    return None


GNU_TIME = "/usr/bin/time" if os.path.exists("/usr/bin/time") else None


def run_once(command, out_path, measure_peak=False):
    """Runs command with stdout to out_path; returns (seconds, peak KiB).

    The peak comes from GNU time where installed: a child forked from this
    Python process would count Python's own memory in its peak. GNU time's
    own start would count in the seconds, so a run either is timed or has its
    peak measured (and its seconds are then None)."""
    report = out_path + ".rss"
    wrapped = [GNU_TIME, "-f", "%M", "-o", report] + command if GNU_TIME and measure_peak else command
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        child = subprocess.Popen(wrapped, stdout=out)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(command))
    peak = usage.ru_maxrss
    if GNU_TIME and measure_peak:
        with open(report) as f:
            peak = int(f.read().split()[-1])
        return None, peak
    return seconds, peak


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--data", default=None, help="where the inputs go")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="smaller inputs")
    parser.add_argument("--sweep", metavar="PNG", help="time the operations over --sizes and draw them")
    parser.add_argument("--sizes", default="500,1000,2000,4000,8000")
    args = parser.parse_args()

    bin_dir = os.path.join(args.build, "bin")
    matcalc = os.path.join(bin_dir, "matcalc")
    baseline = os.path.join(bin_dir, "baseline_matcalc")
    gen = os.path.join(bin_dir, "gen_matrix")
    for program in (matcalc, baseline, gen):
        if not os.path.exists(program):
            raise SystemExit("missing %s: build with the benchmarks first (cmake --workflow --preset test, or -DMATCALC_BUILD_BENCHMARKS=ON)" % program)
    data = args.data or os.path.join(args.build, "bench-data")
    os.makedirs(data, exist_ok=True)
    python = find_numpy_python()
    taskset = shutil.which("taskset")
    one_cpu = [taskset, "-c", "0"] if taskset else []  # the prefix of every one-core run
    cores = len(os.sched_getaffinity(0))

    if args.sweep:
        return sweep(args, bin_dir, data, gen, matcalc, baseline, python)
    mult_n, add_n = (500, 1000) if args.quick else (2000, 4000)
    print("inputs in %s (%s, made once); a run takes %s" %
          (data, "some 50 MB" if args.quick else "some 620 MB", "about a minute" if args.quick else "some 4 minutes"),
          flush=True)
    inputs = {}
    small, whole = ("-1000", "1000"), ("-2147483648", "2147483647")
    for name, n, seed, (low, high) in (("m1", mult_n, 1, small), ("m2", mult_n, 2, small),
                                       ("a1", add_n, 3, small), ("a2", add_n, 4, small),
                                       ("w1", mult_n, 11, whole), ("w2", mult_n, 12, whole),
                                       ("v1", add_n, 23, whole), ("v2", add_n, 24, whole)):
        path = os.path.join(data, "%s_%d.txt" % (name, n))
        if not os.path.exists(path):
            with open(path, "wb") as out:
                subprocess.run([gen, str(n), str(n), str(seed), low, high], stdout=out, check=True)
        inputs[name] = path
    example = ("examples/a.txt", "examples/at.txt")

    cases = [
        ("mult %dx%d" % (mult_n, mult_n), "mult", inputs["m1"], inputs["m2"], 2.0 * mult_n ** 3),
        ("add %dx%d" % (add_n, add_n), "add", inputs["a1"], inputs["a2"], None),
        ("mult int range", "mult", inputs["w1"], inputs["w2"], 2.0 * mult_n ** 3),
        ("add int range", "add", inputs["v1"], inputs["v2"], None),
        ("mult 2x3 example", "mult", example[0], example[1], None),
    ]
    print("cores: %d   runs: best of %d" % (cores, args.runs))
    print("%-18s %-22s %10s %9s %10s %10s" % ("case", "program", "best s", "vs matcalc", "GFLOP/s", "peak MiB"))
    for label, op, a, b, flops in cases:
        programs = [("matcalc", [matcalc, op, a, b])]
        if taskset:
            programs.append(("matcalc, 1 core", one_cpu + [matcalc, op, a, b]))
        if not (op == "mult" and flops and flops > 1e9):  # the plain loop takes minutes there
            programs.append(("straightforward", [baseline, op, a, b]))
        if taskset and op == "add":
            programs.append(("straightforward 1 core", one_cpu + [baseline, op, a, b]))
        # numpy's product sums in another order: exact for small values only
        if python and op == "mult" and "int range" not in label:
            programs.append(("numpy", None))
        results = []
        reference = None
        for name, command in programs:
            out_path = os.path.join(data, "out_%s.txt" % name.replace(" ", "_").replace(",", ""))
            if command is None:
                command = [python, "-c", NUMPY_SCRIPT, op, a, b, out_path]
                out = os.path.join(data, "numpy_stdout")
            else:
                out = out_path
            runs = [run_once(command, out) for _ in range(args.runs if name != "numpy" else max(1, args.runs // 2))]
            best = min(r[0] for r in runs)
            peak = (run_once(command, out, measure_peak=True)[1] if GNU_TIME else max(r[1] for r in runs)) / 1024.0
            h = digest(out_path)
            reference = reference or h
            if h != reference:
                raise SystemExit("%s: %s printed other bytes than matcalc" % (label, name))
            results.append((name, best, peak))
        ours = results[0][1]
        for name, best, peak in results:
            gflops = "%10.1f" % (flops / best / 1e9) if flops else "%10s" % "-"
            print("%-18s %-22s %10.4f %9.1fx %s %10.1f" % (label, name, best, best / ours, gflops, peak))
    print("(vs matcalc: the program's time over matcalc's on all cores; outputs byte-identical)")
    empty = os.path.join(bin_dir, "empty_program")
    dynamic = os.path.join(bin_dir, "empty_dynamic_program")
    if os.path.exists(empty) and os.path.exists(dynamic):
        # In turn, and without GNU time, whose own start would hide the difference.
        commands = ([empty], [matcalc, "mult", example[0], example[1]], [dynamic])
        starts = ([], [], [])
        for _ in range(400):
            for command, times in zip(commands, starts):
                begin = time.perf_counter()
                subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
                times.append(time.perf_counter() - begin)
        (empty_best, empty_median), (ours_best, ours_median), (dynamic_best, dynamic_median) = [
            (min(t), sorted(t)[len(t) // 2]) for t in starts]
        print("start-up, best / median of 400 in turn: empty program (static where linkable) %.3f / %.3f ms, 2x3 example "
              "%.3f / %.3f ms (%.2f / %.2fx); empty program linked to the shared C library %.3f / %.3f ms "
              "(the example %.2f / %.2fx that)"
              % (empty_best * 1e3, empty_median * 1e3, ours_best * 1e3, ours_median * 1e3, ours_best / empty_best,
                 ours_median / empty_median, dynamic_best * 1e3, dynamic_median * 1e3, ours_best / dynamic_best,
                 ours_median / dynamic_median))
    sort_table(bin_dir, data, args.runs)
    first_touch = os.path.join(bin_dir, "first_touch")
    if os.path.exists(first_touch):
        command = one_cpu + [first_touch, "256"]
        speeds = [float(subprocess.run(command, capture_output=True, text=True, check=True).stdout)
                  for _ in range(3)]
        print("first touch of fresh memory on one core: %.1f GB/s (best of 3; add %dx%d fills %d MiB of it)"
              % (max(speeds), add_n, add_n, add_n * add_n * 8 >> 20)) # the second file is added as read
    kernel_table(bin_dir, mult_n, one_cpu)


PLOT_SCRIPT = r'''
import json, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
figures = json.load(open(sys.argv[1]))
fig, axes = plt.subplots(1, 3, figsize=(15, 4.8))
styles = {"matcalc": ("C0", "-", "o"), "reading the files": ("C2", "--", "s"), "reading + kernel": ("C1", "--", "^"),
          "reading + writing": ("C4", ":", "v"), "numpy": ("C3", "-", "x"), "straightforward": ("C7", "-", "+")}
for axis, op in zip(axes, ("add", "mult", "transpose")):
    for name, points in figures["runs"][op].items():
        sizes = sorted(int(n) for n in points)
        color, line, marker = styles[name]
        axis.plot(sizes, [points[str(n)] for n in sizes], color=color, linestyle=line, marker=marker, label=name)
    axis.set_xscale("log", base=2)
    axis.set_yscale("log")
    axis.set_xticks(figures["sizes"])
    axis.set_xticklabels([str(n) for n in figures["sizes"]])
    axis.set_title("%s of two n x n files" % op if op != "transpose" else "transpose of an n x n file")
    axis.set_xlabel("n")
    axis.grid(True, which="both", alpha=0.3)
axes[0].set_ylabel("seconds, best of %d" % figures["runs_each"])
axes[1].legend(fontsize=8)
fig.suptitle("matcalc and its floors, %d cores" % figures["cores"])
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=90)
'''


def find_plotting_python():
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import matplotlib"], capture_output=True).returncode == 0:
            return python
    return None


def sweep(args, bin_dir, data, gen, matcalc, baseline, python):
    """matcalc's add, mult and transpose over args.sizes, each time beside its
    floors: reading both files (a second file one row short, which the
    operation refuses once both are read), the product kernel alone
    (gemm_bench, where it has the size), and writing the result (a copy of
    it to a file); numpy and the straightforward program while a run of
    theirs takes under a minute. Prints the table and draws it."""
    import json
    sizes = [int(n) for n in args.sizes.split(",")]
    cores = len(os.sched_getaffinity(0))
    gemm = os.path.join(bin_dir, "gemm_bench")
    runs = {op: {} for op in ("add", "mult", "transpose")}
    slow = set()  # programs whose last run took a minute or more: no larger sizes

    def note(op, name, n, seconds):
        runs[op].setdefault(name, {})[str(n)] = seconds
        print("%-9s %6d  %-20s %9.4f s" % (op, n, name, seconds), flush=True)

    def best(command, out, count):
        return min(run_once(command, out)[0] for _ in range(count))

    def refused(command):
        """Seconds of a run that ends with status 1, as shapes that don't fit do."""
        start = time.perf_counter()
        status = subprocess.run(command, stdout=subprocess.DEVNULL).returncode
        if status != 1:
            raise SystemExit("%s: status %d, not the refusal" % (" ".join(command), status))
        return time.perf_counter() - start

    for n in sizes:
        files = {}
        for name, rows, seed in (("a", n, 31), ("b", n, 32), ("short", n - 1, 33)):
            path = os.path.join(data, "sweep_%s_%d.txt" % (name, n))
            if not os.path.exists(path):
                with open(path, "wb") as out:
                    subprocess.run([gen, str(rows), str(n), str(seed), "-1000", "1000"], stdout=out, check=True)
            files[name] = path
        one = os.path.join(data, "sweep_one.txt")
        with open(one, "w") as out:
            out.write("1 1\n1\n")
        out_path = os.path.join(data, "sweep_out.txt")
        copy = os.path.join(data, "sweep_copy.txt")
        for op in ("add", "mult", "transpose"):
            operands = [files["a"]] if op == "transpose" else [files["a"], files["b"]]
            note(op, "matcalc", n, best([matcalc, op] + operands, out_path, args.runs))
            reference = digest(out_path)
            # Read and judged, nothing computed: the transpose's one file read beside a 1 x 1 one.
            reading_only = ([matcalc, "add", files["a"], one] if op == "transpose"
                            else [matcalc, op, files["a"], files["short"]])
            reading = min(refused(reading_only) for _ in range(args.runs))
            note(op, "reading the files", n, reading)
            note(op, "reading + writing", n, reading + best(["cat", out_path], copy, args.runs))
            if op == "mult" and os.path.exists(gemm):
                result = subprocess.run([gemm, "--benchmark_filter=matcalc_allcpus/%d/" % n, "--benchmark_format=json"],
                                        capture_output=True, text=True, check=True)
                kernel = [b["real_time"] / 1e3 for b in json.loads(result.stdout)["benchmarks"]] if result.stdout.strip() else []
                if kernel:
                    note(op, "reading + kernel", n, reading + min(kernel))
            others = [("straightforward", [baseline, op] + operands, out_path)]
            if python and op != "transpose":
                others.append(("numpy", [python, "-c", NUMPY_SCRIPT, op] + operands + [out_path], os.devnull))
            for name, command, out in others:
                if (op, name) in slow:
                    continue
                seconds = run_once(command, out)[0]
                if seconds >= 60 / 4:  # the next size takes four times as long or more
                    slow.add((op, name))
                if seconds < 60:
                    if digest(out_path) != reference:
                        raise SystemExit("%s %d: %s printed other bytes than matcalc" % (op, n, name))
                    note(op, name, n, seconds)
        for path in (out_path, copy):
            os.remove(path)
    figures = {"cores": cores, "sizes": sizes, "runs_each": args.runs, "runs": runs}
    table = os.path.join(data, "sweep.json")
    with open(table, "w") as out:
        json.dump(figures, out, indent=1)
    plotting = find_plotting_python()
    if not plotting:
        print("matplotlib is not installed: the figures are in %s, not drawn" % table)
        return
    subprocess.run([plotting, "-c", PLOT_SCRIPT, table, args.sweep], check=True)
    print("drawn: %s (the figures in %s)" % (args.sweep, table))


def sort_table(bin_dir, data, runs, count=130000):
    """numsort on all cores against one core, on `count` random ints from the
    whole range (the stack limit raised for so long a command line), and an
    empty program given the same arguments: the floor of starting it. Each is
    started and timed by time_run, which reads the arguments from a file:
    handing 130 000 of them over from here would cost this script's process
    more than the program's start, and taskset a second start."""
    import random
    import resource
    numsort = os.path.join(bin_dir, "numsort")
    time_run = os.path.join(bin_dir, "time_run")
    if not (os.path.exists(numsort) and os.path.exists(time_run)):
        return
    generator = random.Random(5)
    arguments_file = os.path.join(data, "numsort_arguments.txt")
    with open(arguments_file, "w") as out:
        out.write("".join("%d\n" % generator.randint(-2 ** 31, 2 ** 31 - 1) for _ in range(count)))
    output = os.path.join(data, "numsort.txt")

    # Raised here, not in the child: a preexec_fn would make every start a
    # fork of this whole process.
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or hard >= 256 << 20):
        resource.setrlimit(resource.RLIMIT_STACK, (256 << 20, hard))

    def best_of(options, program, out):
        seconds = [float(subprocess.run([time_run] + options + [arguments_file, out, program], capture_output=True,
                                        text=True, check=True).stdout) for _ in range(runs)]
        return min(seconds)
    # In turn, so that a slow minute of the machine slows each alike.
    empty = os.path.join(bin_dir, "empty_program")
    all_cores, one_core, start = [], [], []
    for _ in range(3):
        all_cores.append(best_of([], numsort, output))
        one_core.append(best_of(["-c", "0"], numsort, output))
        if os.path.exists(empty):
            start.append(best_of([], empty, os.devnull))
    print("numsort of %d ints: all cores %.3f s, 1 core %.3f s (%.1fx), best of %d%s"
          % (count, min(all_cores), min(one_core), min(one_core) / min(all_cores), 3 * runs,
             "; starting a program with these arguments: %.3f s" % min(start) if start else ""))


def kernel_table(bin_dir, n, one_cpu, rounds=4):
    """The product kernels alone: gemm_bench (matcalc) and, where built,
    gemm_openblas_bench and gemm_blis_bench, run in turn as separate
    processes, each library with its best kernel for the CPU (each program
    names the kernel it took); best and median GFLOP/s over all their
    repetitions, each as a fraction of the core's own limit (gemm_bench's
    chains of multiply-adds, on one core and on every CPU at once), and
    matcalc's over each library's. BLIS also on 8 threads, where it does
    best on many cores."""
    import json
    import statistics
    programs = [("matcalc", os.path.join(bin_dir, "gemm_bench")),
                ("OpenBLAS", os.path.join(bin_dir, "gemm_openblas_bench")),
                ("BLIS", os.path.join(bin_dir, "gemm_blis_bench"))]
    programs = [(name, path) for name, path in programs if os.path.exists(path)]
    if not programs:
        return
    # The one-thread runs are pinned to one CPU (`one_cpu`), as the one-core
    # cases above are: a thread that the scheduler moves takes its caches'
    # contents along to nowhere.
    cases = [("1 thread", one_cpu, "_1thread/%d/" % n), ("all cores", [], "_allcpus/%d/" % n),
             ("8 threads", [], "_8threads/%d/" % n)]
    figures, kernels, limits = {}, {}, {}
    for _ in range(rounds):
        for name, path in programs:
            for threads, prefix, pattern in cases:
                run = subprocess.run(prefix + [path, "--benchmark_filter=" + pattern,
                                               "--benchmark_repetitions=3", "--benchmark_format=json"],
                                     capture_output=True, text=True, check=True)
                # A size the benchmark has no case of on so many threads prints nothing.
                report = json.loads(run.stdout) if run.stdout.strip() else {"benchmarks": []}
                kernels[name] = report.get("context", {}).get("kernel", name)
                for b in report["benchmarks"]:
                    if b.get("run_type") == "iteration":
                        figures.setdefault((name, threads), []).append(b["GFLOP/s"] / 1e9)
        for threads, prefix, case in (("1 thread", one_cpu, "limit_1core"), ("all cores", [], "limit_allcpus")):
            run = subprocess.run(prefix + [programs[0][1], "--benchmark_filter=^%s" % case,
                                           "--benchmark_repetitions=3", "--benchmark_format=json"],
                                 capture_output=True, text=True, check=True)
            for b in json.loads(run.stdout)["benchmarks"]:
                if b.get("run_type") == "iteration" and "GFLOP/s" in b:
                    limits.setdefault(threads, []).append(b["GFLOP/s"] / 1e9)
    print("\nproduct kernel, %dx%d, GFLOP/s over %d runs each, best / median (kernels: %s):"
          % (n, n, 3 * rounds, ", ".join(kernels[name] for name, _ in programs)))
    for threads, _, _ in cases:
        line = "  %-10s" % threads
        limit = statistics.median(limits[threads]) if limits.get(threads) else None
        if limit:
            line += "  limit %6.1f" % limit
        values = {}
        for name, _ in programs:
            runs = figures.get((name, threads))
            if not runs:  # the benchmark has no case of this size on this many threads
                continue
            values[name] = (max(runs), statistics.median(runs))
            line += "  %s %6.1f / %6.1f" % (name, *values[name])
            if limit:
                line += " (%.2f of the limit)" % (values[name][1] / limit)
        for other in ("OpenBLAS", "BLIS"):
            if "matcalc" in values and other in values:
                line += "   vs %s %.2f / %.2f" % (other, values["matcalc"][0] / values[other][0],
                                                 values["matcalc"][1] / values[other][1])
        if values:
            print(line)
    if "BLIS" in [name for name, _ in programs] and figures.get(("matcalc", "all cores")) \
            and figures.get(("BLIS", "8 threads")):
        print("  matcalc on all cores over BLIS on 8 threads: %.2f (medians)"
              % (statistics.median(figures[("matcalc", "all cores")]) /
                 statistics.median(figures[("BLIS", "8 threads")])))

if __name__ == "__main__":
    main()
