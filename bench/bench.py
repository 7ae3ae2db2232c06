#!/usr/bin/env python3
"""Times cleave against GNU split (splitting) and cat (joining), side by side.

Each case runs in pairs, ours then theirs, on the same source and the same
parts, and reports the median ratio ours/theirs with its spread, cleave's CPU
time and its peak resident memory. cleave is driven as a user drives it: the
menu answer typed on standard input, the clock stopped when "fini" arrives,
then the idling process is stopped.
"""
import argparse
import glob
import os
import pty
import resource
import signal
import statistics
import subprocess
import sys
import time

MENU = {15728640: b"3\n", 1440000: b"2\n"}
TICKS = os.sysconf("SC_CLK_TCK")


def size_arg(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def run_cleave(program, arg, typed, cwd, terminal=False):
    """Seconds until "fini", (user, system) CPU seconds, peak resident KiB.
    With terminal, standard output is a pseudo-terminal, so progress shows."""
    os.sync()
    if terminal:
        reading, writing = pty.openpty()
    else:
        reading, writing = os.pipe()
    start = time.perf_counter()
    proc = subprocess.Popen([program, arg], cwd=cwd, stdin=subprocess.PIPE, stdout=writing, stderr=subprocess.PIPE)
    os.close(writing)
    if typed:
        proc.stdin.write(typed)
        proc.stdin.flush()
    seen = b""
    while not seen.replace(b"\r\n", b"\n").endswith(b"fini\n"):
        chunk = os.read(reading, 4096)
        if not chunk:
            sys.exit("cleave ended without fini: " + proc.stderr.read().decode(errors="replace"))
        seen += chunk
    elapsed = time.perf_counter() - start
    with open(f"/proc/{proc.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) / TICKS, int(fields[12]) / TICKS)
    with open(f"/proc/{proc.pid}/status") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    os.close(reading)
    return elapsed, cpu, peak


def run_baseline(command, cwd, stdout=None):
    """Seconds until the command ends, its CPU seconds."""
    os.sync()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, stdout=stdout, check=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return elapsed, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def remove(paths):
    for path in paths:
        os.remove(path)


def make_source(path, length):
    if os.path.exists(path) and os.path.getsize(path) == length:
        return
    with open("/dev/urandom", "rb") as random, open(path, "wb") as out:
        left = length
        while left:
            block = random.read(min(left, 1 << 24))
            out.write(block)
            left -= len(block)


def bench_case(program, folder, length, part_size, pairs, terminal):
    source = f"src-{length}"
    make_source(os.path.join(folder, source), length)
    rows = {"split": [], "join": []}
    for _ in range(pairs):
        ours = run_cleave(program, source, MENU[part_size], folder, terminal)
        ours_parts = sorted(glob.glob(os.path.join(folder, source + ".c*")))
        theirs = run_baseline(["split", "-b", str(part_size), "-a", "5", "-d", source, "gnu."], folder)
        remove(glob.glob(os.path.join(folder, "gnu.*")))
        rows["split"].append((ours, theirs))

        # The source steps aside, so that the join makes a new file as cat does.
        kept = os.path.join(folder, source + ".kept")
        os.rename(os.path.join(folder, source), kept)
        ours = run_cleave(program, source + ".c00", b"", folder, terminal)
        in_order = [source + ".c00"] + [os.path.basename(p) for p in ours_parts if not p.endswith(".c00")]
        with open(os.path.join(folder, "cat.out"), "wb") as out:
            theirs = run_baseline(["cat"] + in_order, folder, stdout=out)
        rows["join"].append((ours, theirs))
        for joined in (source, "cat.out"):
            if os.path.getsize(os.path.join(folder, joined)) != length:
                sys.exit("a join gave the wrong length")
            os.remove(os.path.join(folder, joined))
        os.rename(kept, os.path.join(folder, source))
        remove(ours_parts)
    return rows


def report(length, part_size, operation, runs):
    ratios = [ours[0] / theirs[0] for ours, theirs in runs]
    ours_time = statistics.median(o[0] for o, _ in runs)
    theirs_time = statistics.median(t[0] for _, t in runs)
    ours_user = statistics.median(o[1][0] for o, _ in runs)
    ours_system = statistics.median(o[1][1] for o, _ in runs)
    peak = max(o[2] for o, _ in runs)
    baseline = "split" if operation == "split" else "cat"
    print(f"| {length >> 20} MiB | {part_size:,} | {operation} vs {baseline} | {statistics.median(ratios):.2f} "
          f"({min(ratios):.2f}–{max(ratios):.2f}) | {ours_time:.2f} s | {theirs_time:.2f} s | {ours_user:.2f} s + {ours_system:.2f} s "
          f"| {peak / 1024:.1f} MiB |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/cleave")
    parser.add_argument("--dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "cleave-bench"))
    parser.add_argument("--sizes", default="1G,4G", help="source sizes, comma-separated (K, M, G)")
    parser.add_argument("--part-sizes", default="15728640,1440000")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--terminal", action="store_true", help="cleave's output on a pseudo-terminal (progress shown)")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    os.makedirs(args.dir, exist_ok=True)
    print("| source | part size | operation | median ratio ours/theirs (spread) | cleave | baseline "
          "| cleave CPU user + system | cleave peak RSS |")
    print("|---|---|---|---|---|---|---|---|")
    for length in map(size_arg, args.sizes.split(",")):
        for part_size in map(int, args.part_sizes.split(",")):
            rows = bench_case(program, args.dir, length, part_size, args.pairs, args.terminal)
            for operation, runs in rows.items():
                report(length, part_size, operation, runs)


if __name__ == "__main__":
    main()
