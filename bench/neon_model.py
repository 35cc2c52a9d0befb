#!/usr/bin/env python3
"""A model, not a timing, of the aarch64 NEON kernels' hot loops.

No aarch64 machine is at hand, so the loops the cross builds compiled are
run through llvm-mca's schedulers for a few ARM cores instead. For each build
directory given (default: build/cross-aarch64, g++, and build/macos-arm64,
clang), it takes the object of microkernel_neon.cpp, finds in its code the
largest loop of fused multiply-adds (fmla) and the largest of separate
multiplies and adds (fmul, fadd), checks that each is all 128-bit vector
arithmetic and touches no stack, and reports, for each core, the flops per
cycle llvm-mca finds for the loop as a fraction of those it finds for that
core's own peak of the same kind: a block of 24 independent fmla.2d, or of 12
independent fmul.2d + fadd.2d pairs. The portable kernel's loop, what aarch64
ran before, is shown against the separate peak for comparison. A fraction is
what the model says the loop leaves of the core's floating-point pipes, not a
measured speed.

Usage: bench/neon_model.py [BUILD_DIR ...] [--mca PATH] [--objdump PATH]
Needs llvm-mca and llvm-objdump of LLVM 19 or later (Debian's llvm-19), which
knows all four cores; exits 1 where a NEON loop is missing, leaves the 128-bit
vector registers or touches the stack.
"""
import argparse
import pathlib
import re
import subprocess
import sys
import tempfile

CORES = ["apple-m1", "neoverse-n1", "neoverse-v1", "neoverse-v2"]
ITERATIONS = 400

# The peaks: independent chains, enough that only the pipes hold them up:
# the fused kernel's 24 sums, and 12 sums for the separate one, whose
# products take the other 12 registers.
PEAK_FUSED = "".join(f"fmla v{i}.2d, v24.2d, v25.2d\n" for i in range(24))
PEAK_FUSED_FLOPS = 24 * 4
PEAK_SEPARATE = "".join(f"fmul v{12 + i}.2d, v24.2d, v25.2d\nfadd v{i}.2d, v{i}.2d, v{12 + i}.2d\n" for i in range(12))
PEAK_SEPARATE_FLOPS = 12 * 4

LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*(?://.*)?$")
BRANCH_TARGET = re.compile(r"^(0x)?([0-9a-f]+)\b")


def disassemble(objdump, obj):
    """The object's instructions, as (address, mnemonic, operands)."""
    # Mach-O objects are shown in Apple's syntax (fmla.2d v0, ...) unless
    # asked for the generic one, which llvm-mca reads.
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-mllvm", "--aarch64-neon-syntax=generic", str(obj)],
                         check=True, capture_output=True, text=True).stdout
    code = []
    for line in out.splitlines():
        m = LINE.match(line)
        if m and not line.rstrip().endswith(">:"):
            code.append((int(m.group(1), 16), m.group(2), m.group(3).split("<")[0].strip()))
    return code


def is_branch(mnemonic):
    return mnemonic.startswith("b.") or mnemonic in ("b", "cbz", "cbnz", "tbz", "tbnz")


def innermost_loops(code):
    """Each backward conditional branch's loop that has no branch but that
    one: its instructions, the branch last."""
    index = {address: i for i, (address, _, _) in enumerate(code)}
    found = []
    for i, (address, mnemonic, operands) in enumerate(code):
        if not is_branch(mnemonic) or mnemonic == "b":
            continue
        m = BRANCH_TARGET.match(operands.split(",")[-1].strip().lstrip("#"))
        if not m:
            continue
        target = int(m.group(2), 16)
        if target < address and target in index:
            loop = code[index[target]:i + 1]
            if not any(is_branch(other) for _, other, _ in loop[:-1]):
                found.append(loop)
    return found


def count(loop, mnemonic):
    return sum(1 for _, m, _ in loop if m == mnemonic)


def flops(loop):
    """The loop's multiplies and adds, a lane each (an fmla's two)."""
    total = 0
    for _, mnemonic, operands in loop:
        if mnemonic in ("fmla", "fmul", "fadd"):
            lanes = 2 if ".2d" in operands else 1
            total += lanes * (2 if mnemonic == "fmla" else 1)
    return total


def problems(loop):
    """What keeps the loop from being all 128-bit vector arithmetic off the stack."""
    said = []
    for _, mnemonic, operands in loop:
        if re.search(r"\bsp\b", operands):
            said.append(f"touches the stack: {mnemonic} {operands}")
        if mnemonic in ("fmla", "fmul", "fadd") and not operands.startswith("v"):
            said.append(f"scalar arithmetic: {mnemonic} {operands}")
        if mnemonic in ("fmla", "fmul", "fadd") and ".2d" not in operands:
            said.append(f"not two doubles a vector: {mnemonic} {operands}")
    return said


def as_source(loop):
    """The loop as assembly that llvm-mca reads, its branch to its own top."""
    lines = ["top:"]
    for _, mnemonic, operands in loop[:-1]:
        lines.append(f"{mnemonic} {operands}")
    mnemonic, operands = loop[-1][1], loop[-1][2]
    head = operands.rsplit(",", 1)[0] + ", " if "," in operands else ""
    lines.append(f"{mnemonic} {head}top")
    return "\n".join(lines) + "\n"


def total_cycles(mca, core, path, iterations):
    out = subprocess.run([mca, "-mtriple=aarch64", f"-mcpu={core}", f"-iterations={iterations}", path],
                         check=True, capture_output=True, text=True).stdout
    return int(re.search(r"Total Cycles:\s+(\d+)", out).group(1))


def flops_per_cycle(mca, core, source, flops_per_turn):
    """A turn's flops per cycle once the pipes are full: from the cycles
    that ITERATIONS more turns add, so that filling and draining them count
    for none."""
    with tempfile.NamedTemporaryFile("w", suffix=".s") as f:
        f.write(source)
        f.flush()
        longer = total_cycles(mca, core, f.name, 2 * ITERATIONS)
        cycles = (longer - total_cycles(mca, core, f.name, ITERATIONS)) / ITERATIONS
    return flops_per_turn / cycles


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", default=["build/cross-aarch64", "build/macos-arm64"])
    parser.add_argument("--mca", default="/usr/lib/llvm-19/bin/llvm-mca")
    parser.add_argument("--objdump", default="/usr/lib/llvm-19/bin/llvm-objdump")
    args = parser.parse_args()

    peaks = {}
    for core in CORES:
        peaks[core, "fmla"] = flops_per_cycle(args.mca, core, PEAK_FUSED, PEAK_FUSED_FLOPS)
        peaks[core, "fmul"] = flops_per_cycle(args.mca, core, PEAK_SEPARATE, PEAK_SEPARATE_FLOPS)
    print("A model, not a timing: llvm-mca's flops per cycle in each loop, as a fraction of the core's own peak")
    print("peak (flops per cycle): " + ", ".join(
        f"{core} {peaks[core, 'fmla']:.1f} fmla.2d, {peaks[core, 'fmul']:.1f} fmul.2d+fadd.2d" for core in CORES))
    print(f"{'build':<15} {'kernel':<20} {'loop':<28} " + " ".join(f"{core:>11}" for core in CORES))
    failed = False
    for build in args.builds:
        # The portable kernel's loop, for comparison: what aarch64 ran before.
        for source, kernels in (("microkernel_neon.cpp.o", (("fused", "fmla"), ("separate", "fmul"))),
                                ("microkernel_portable.cpp.o", (("portable (before)", "fmul"),))):
            obj = pathlib.Path(build) / "matrix/CMakeFiles/matcalc_matrix.dir/product" / source
            if not obj.exists():
                print(f"{build}: no {obj} (build it first)", file=sys.stderr)
                failed = True
                continue
            all_loops = innermost_loops(disassemble(args.objdump, obj))
            for kernel, mnemonic in kernels:
                candidates = [loop for loop in all_loops if count(loop, mnemonic) > 0]
                if not candidates:
                    print(f"{build}: no {kernel} loop", file=sys.stderr)
                    failed = True
                    continue
                loop = max(candidates, key=flops)
                if source == "microkernel_neon.cpp.o":
                    for said in problems(loop):
                        print(f"{build}, {kernel}: {said}", file=sys.stderr)
                        failed = True
                shape = f"{len(loop)} instr, {count(loop, mnemonic)} {mnemonic}" + (
                    f"+{count(loop, 'fadd')} fadd" if mnemonic == "fmul" else "")
                fractions = [flops_per_cycle(args.mca, core, as_source(loop), flops(loop)) / peaks[core, mnemonic]
                             for core in CORES]
                print(f"{pathlib.Path(build).name:<15} {kernel:<20} {shape:<28} " +
                      " ".join(f"{fraction:>11.3f}" for fraction in fractions))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
