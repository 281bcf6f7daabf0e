#!/usr/bin/env python3
"""The figure sheet that ends ./kelvane.sh bench.

Reads the benchmarks' JSON results (build/bench/*.json, written by the bench
loop), runs the release kelvane-sim for the whole-run and TSC figures, reads
the image's sections, and prints one sheet. Missing results are named, not
guessed.

  scripts/bench-summary.py BENCH_DIR RELEASE_SIM IMAGE [DO_NOTHING]
"""
import json
import os
import statistics
import subprocess
import sys
import time


def load(bench_dir, name):
    path = os.path.join(bench_dir, name + ".json")
    try:
        with open(path) as f:
            return {b["name"]: b for b in json.load(f).get("benchmarks", [])}
    except (OSError, ValueError):
        return None


def find(results, prefix):
    """The result whose name starts with prefix (the suffixes, such as
    /iterations:1/manual_time, follow the benchmark's settings)."""
    for name, b in results.items():
        if (name == prefix or name.startswith(prefix + "/")) and "error_message" not in b:
            return b
    return None


def ms(b):
    # real_time is in the benchmark's unit; the scaling runs use ms.
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def per_function_us(b):
    return ms(b) * 1000.0 / b["functions"]


def sheet_scaling(out, scale):
    out.append("Time per function, whole kelvane-sim run (JSON board file; release build)")
    if scale is None:
        out.append("  missing: BoardScaleBench results")
        return
    out.append("  {:>8}  {:>12}  {:>12}  {:>6}".format("functions", "image us/fn", "native us/fn", "ratio"))
    for n in (1024, 65536):
        i = find(scale, f"KelvaneSimRun/JsonImage/{n}")
        v = find(scale, f"KelvaneSimRun/JsonNative/{n}")
        if not i or not v:
            out.append(f"  {n:>8}  missing")
            continue
        pi, pv = per_function_us(i), per_function_us(v)
        out.append(f"  {n:>8}  {pi:>12.2f}  {pv:>12.2f}  {pi / pv:>6.2f}   peak {i['peak_MiB']:.0f} MiB")
    out.append("")
    out.append("kelvane-sim run --lspci (image) against lspci -F on the same dumps")
    base = find(scale, "DoNothing")
    floor = base["peak_MiB"] if base else None
    out.append("  {:>9} {:>6}  {:>10} {:>10}  {:>10} {:>10}  {:>14}".format(
        "functions", "bytes", "sim ms", "lspci ms", "sim MiB", "lspci MiB", "sim-floor/raw"))
    for size in (256, 4096):
        for n in (1024, 16384, 65536):
            d = find(scale, f"KelvaneSimRun/DumpImage/functions:{n}/bytes:{size}")
            l = find(scale, f"LspciReadsTheDump/functions:{n}/bytes:{size}")
            if not d or not l:
                out.append(f"  {n:>9} {size:>6}  missing")
                continue
            raw = n * size / 2**20
            over = f"{(d['peak_MiB'] - floor) / raw:14.2f}" if floor is not None else f"{'':>14}"
            out.append(f"  {n:>9} {size:>6}  {ms(d):10.1f} {ms(l):10.1f}  {d['peak_MiB']:10.1f} {l['peak_MiB']:10.1f}  {over}")
    out.append("  (sim-floor/raw: the run's peak above a do-nothing process linked alike, per MiB of configuration bytes)")


def sheet_walk(out, walk):
    out.append("PCI walk: configuration accesses per function found")
    if walk is None:
        out.append("  missing: PciWalkBench results")
        return
    for name, b in sorted(walk.items()):
        if "accesses_per_function" in b:
            out.append(f"  {name.split('/')[0]:<28} {b['accesses_per_function']:.3f} per function, "
                       f"{b['empty_slot_probes']:.0f} empty-slot probes, {b['functions']:.0f} functions")
    out.append("  accesses per walk against the minimum the board calls for:")
    for shape in ("default", "deep_bridges", "wide_flat"):
        b = find(walk, f"WalkAgainstMinimum/{shape}")
        if not b or "minimum" not in b:
            out.append(f"    {shape:<14} missing")
            continue
        a, m = b["accesses"], b["minimum"]
        line = f"    {shape:<14} accesses per walk: {a:.0f} of minimum {m:.0f} ({a / m:.3f})"
        if b.get("minimum_bounded", m) != m:
            line += f"; {b['minimum_bounded']:.0f} with a looping capability list searched to 63 entries"
        out.append(line)


def run_sim(sim, args):
    start = time.perf_counter()
    p = subprocess.run([sim, "run"] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, p


def run_cmd(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def sheet_run_and_tsc(out, sim, do_nothing):
    out.append("Default board, whole run (release kelvane-sim, median of 10), beside a do-nothing process linked alike")
    if not os.access(sim, os.X_OK):
        out.append(f"  missing: {sim}")
        return
    floor = None
    if os.access(do_nothing, os.X_OK):
        times = [run_cmd([do_nothing]) * 1000 for _ in range(10)]
        floor = statistics.median(times)
        out.append(f"  {'nothing':<7} {floor:6.1f} ms  (min {min(times):.1f}, max {max(times):.1f})")
    else:
        out.append(f"  missing: {do_nothing}")
    for label, extra in (("image", []), ("native", ["--native"])):
        times = [run_sim(sim, extra)[0] * 1000 for _ in range(10)]
        m = statistics.median(times)
        ratio = f"   {m / floor:.2f}x the do-nothing process" if floor else ""
        out.append(f"  {label:<7} {m:6.1f} ms  (min {min(times):.1f}, max {max(times):.1f}){ratio}")
    out.append("")
    out.append("TSC calibration, error against the reference over 10 runs (ppm)")
    for label, extra in (("board rate", []), ("--host-tsc", ["--host-tsc"])):
        for face, native in (("image", []), ("native", ["--native"])):
            errors = []
            for _ in range(10):
                _, p = run_sim(sim, ["--format", "json"] + extra + native)
                try:
                    e = json.loads(p.stdout).get("tsc_error_ppm")
                except ValueError:
                    e = None
                errors.append(e)
            got = [e for e in errors if e is not None]
            if not got:
                out.append(f"  {label:<11} {face:<7} nothing published")
                continue
            out.append(f"  {label:<11} {face:<7} min {min(got):+8.3f}  max {max(got):+8.3f}  "
                       f"within 150: {sum(abs(e) <= 150 for e in got)}/{len(errors)}")


def sheet_image(out, image):
    out.append(f"KelvaneDxe.efi by section ({image})")
    try:
        size = os.path.getsize(image)
    except OSError:
        out.append("  missing: the image")
        return
    text = ""
    for tool in ("llvm-readobj", "llvm-readobj-14"):
        try:
            text = subprocess.run([tool, "--sections", "--file-headers", image], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True).stdout
            break
        except OSError:
            continue
    name = None
    headers = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("SizeOfHeaders:"):
            headers = int(line.split()[1])
        elif line.startswith("Name:"):
            name = line.split()[1]
        elif line.startswith("RawDataSize:") and name:
            out.append(f"  {name:<8} {int(line.split()[1]):>6} bytes")
            name = None
    if headers is not None:
        out.append(f"  {'headers':<8} {headers:>6} bytes")
    out.append(f"  {'total':<8} {size:>6} bytes ({size / 1024:.2f} KiB)")


def main():
    bench_dir, sim, image = sys.argv[1:4]
    do_nothing = sys.argv[4] if len(sys.argv) > 4 else os.path.join(os.path.dirname(sim), "../Bench/kelvane-do-nothing")
    out = ["", "==== Figure sheet ===="]
    sheet_walk(out, load(bench_dir, "PciWalkBench"))
    out.append("")
    sheet_scaling(out, load(bench_dir, "BoardScaleBench"))
    out.append("")
    sheet_run_and_tsc(out, sim, do_nothing)
    out.append("")
    sheet_image(out, image)
    print("\n".join(out))


if __name__ == "__main__":
    main()
