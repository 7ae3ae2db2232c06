#!/usr/bin/env python3
"""Times cleave against GNU split (splitting) and cat (joining), side by side.

Every case runs in rounds. In each round every contender (cleave, a second
cleave build given with --variant, and the baseline) runs once on the same
source, in an order that rotates from round to round, so that no tool always
runs with another's gigabytes still in the page cache. Before each run every
output of an earlier run is deleted and the file system synced (untimed);
after it the result is checked with cmp against the source. The report gives
medians with their spread (lowest-highest), the median ratio cleave/baseline
(a ratio from each round's pair), cleave's CPU time and its peak resident
memory.

cleave is driven as a user drives it: the menu answer typed on standard input,
the clock stopped when "fini" arrives (with --sync, after fini and a syncfs of
the file system the outputs are on; the baseline likewise after the command
and the same syncfs), then the idling process is stopped. With --durable a
second baseline does the durable work cleave does where the medium orders
nothing: GNU split or cat, then coreutils' sync of each file it wrote (an
fsync of each), all inside the clock. With --write-alone
every join round also times dd writing as many zeros, reading no file, to
show what the writing alone costs and how much it varies; it runs last in
each round, after the others in their usual order.
"""
import argparse
import atexit
import ctypes
import glob
import os
import pty
import resource
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MENU = {15728640: b"3\n", 1440000: b"2\n"}
DURABLE = "durable baseline"  # GNU split or cat, then a sync of each file they wrote
TICKS = os.sysconf("SC_CLK_TCK")
LIBC = ctypes.CDLL(None, use_errno=True)
TERMINAL = [False]  # cleave's output on a pseudo-terminal, set by --terminal
BEFORE_RUN = []  # called before each timed run: with --cold, the remount that empties the caches
IN_CHILD = [None]  # called in each timed child before it starts: with --quota, the move into the cgroup


def size_arg(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def answer_for(part_size):
    return MENU.get(part_size, b"1\n%d\n" % part_size)


def syncfs(folder):
    """Writes back what the folder's file system holds dirty, and waits."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if LIBC.syncfs(fd) != 0:
            os.sync()
    finally:
        os.close(fd)


def run_cleave(program, arg, typed, cwd, final_sync=False, terminal=False, busy=False):
    """Seconds until "fini" (and the sync), (user, system) CPU seconds, peak resident KiB.
    With terminal, standard output is a pseudo-terminal, so progress shows;
    with busy, another program writes to the same file system meanwhile."""
    syncfs(cwd)
    for hook in BEFORE_RUN:
        hook()
    with BusyWriter(cwd, busy):
        return timed_cleave(program, arg, typed, cwd, final_sync, terminal)


def timed_cleave(program, arg, typed, cwd, final_sync, terminal):
    reading, writing = pty.openpty() if terminal else os.pipe()
    start = time.perf_counter()
    proc = subprocess.Popen([program, arg], cwd=cwd, stdin=subprocess.PIPE, stdout=writing, stderr=subprocess.PIPE,
                            preexec_fn=IN_CHILD[0])
    os.close(writing)
    if typed:
        proc.stdin.write(typed)
        proc.stdin.flush()
    seen = b""
    while not seen.replace(b"\r\n", b"\n").endswith(b"fini\n"):
        # A failure is one line on standard error, after which cleave idles.
        ready, _, _ = select.select([reading, proc.stderr], [], [])
        if proc.stderr in ready:
            error = os.read(proc.stderr.fileno(), 4096)
            proc.kill()
            sys.exit("cleave failed: " + error.decode(errors="replace"))
        try:
            chunk = os.read(reading, 4096)
        except OSError:  # a pseudo-terminal whose other side closed
            chunk = b""
        if not chunk:
            sys.exit("cleave ended without fini: " + proc.stderr.read().decode(errors="replace"))
        seen += chunk
    if final_sync:
        syncfs(cwd)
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


def run_baseline(command, cwd, final_sync=False, stdout=None, shell=False, busy=False):
    """Seconds until the command ends (and the sync), CPU seconds, peak resident KiB."""
    syncfs(cwd)
    for hook in BEFORE_RUN:
        hook()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with BusyWriter(cwd, busy):
        start = time.perf_counter()
        subprocess.run(command, cwd=cwd, stdout=stdout, check=True, shell=shell, preexec_fn=IN_CHILD[0])
        if final_sync:
            syncfs(cwd)
        elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime)
    return elapsed, cpu, after.ru_maxrss


def remove(paths):
    for path in paths:
        if os.path.lexists(path):
            os.remove(path)


def disk_use(paths):
    return sum(os.stat(path).st_blocks * 512 for path in paths)


def make_source(path, length, data=None):
    """Random bytes; with data, a sparse file holding that many bytes in ten runs."""
    if os.path.exists(path) and os.path.getsize(path) == length:
        return
    with open(path, "wb") as out:
        if data is None:
            with open("/dev/urandom", "rb") as random:
                left = length
                while left:
                    block = random.read(min(left, 1 << 24))
                    out.write(block)
                    left -= len(block)
        else:
            for run in range(10):
                out.seek(run * (length // 10) + 12345)
                out.write(os.urandom(data // 10))
            out.truncate(length)


def cleave_parts(folder, source):
    """cleave's parts of source in their order: .c00, .c0001 ... .c9999, .c10000 ..."""
    names = glob.glob(os.path.join(folder, glob.escape(source) + ".c*"))
    return sorted(names, key=lambda name: int(name.rsplit(".c", 1)[1]))


def write_list(folder, names):
    """The names, one a line, for xargs: 262,144 names exceed ARG_MAX for one cat."""
    listing = os.path.join(folder, "names.list")
    # Made new: fusefat keeps an old file's tail past a shorter rewrite.
    if os.path.exists(listing):
        os.unlink(listing)
    with open(listing, "w") as out:
        out.write("".join(os.path.basename(name) + "\n" for name in names))
    return listing


def check_parts(folder, source, parts, part_size):
    """The parts' sizes, then cmp of their concatenation against the source."""
    sizes = [os.path.getsize(part) for part in parts]
    if any(size != part_size for size in sizes[:-1]) or sizes[-1] > part_size:
        sys.exit(f"wrong part sizes for {source}")
    listing = write_list(folder, parts)
    subprocess.run(f"xargs -d '\\n' -a {listing} cat | cmp - {source}", shell=True, cwd=folder, check=True)


def check_same(folder, a, b):
    subprocess.run(["cmp", a, b], cwd=folder, check=True)


class Contender:
    """cleave (program), the baseline (none of the others), the write alone,
    the durable baseline (durable: the baseline, then a sync of each file it
    wrote), the minimal parallel copy (minimal: its program), or the
    minimal join (minimal_join: its program); busy: each of its runs has
    another program writing to the same file system meanwhile."""

    def __init__(self, name, program=None, writes_alone=False, durable=False, minimal=None, minimal_join=None,
                 busy=False):
        self.name, self.program, self.writes_alone, self.durable = name, program, writes_alone, durable
        self.minimal, self.minimal_join, self.busy = minimal, minimal_join, busy


BUSY = [0]  # with --busy, the bytes the other program writes during a busy run


class BusyWriter:
    """Another program writing BUSY[0] bytes of zeros to a file of its own in
    the folder, started with the timed run; waited for and removed after the
    clock stopped (untimed)."""

    def __init__(self, folder, active):
        self.folder, self.proc = folder, None
        if active:
            self.proc = subprocess.Popen(["dd", "if=/dev/zero", "of=busy.out", "bs=1M", f"count={BUSY[0]}",
                                          "iflag=count_bytes", "status=none"], cwd=folder)

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        if self.proc:
            self.proc.wait()
            remove([os.path.join(self.folder, "busy.out")])


def rotated(items, round_index, first):
    """The round's order. The write alone comes last, after the others in
    their own rotation, so that adding it changes neither which of them runs
    first nor which one runs right after which."""
    alone = [item for item in items if item.writes_alone]
    items = [item for item in items if not item.writes_alone]
    if first == "cleave":
        return items + alone
    if first == "baseline":
        return list(reversed(items)) + alone
    shift = round_index % len(items)
    return items[shift:] + items[:shift] + alone


def split_round(contender, folder, source, part_size, final_sync):
    """One split; returns the run's figures and the disk space of its parts."""
    if contender.program:
        figures = run_cleave(contender.program, source, answer_for(part_size), folder, final_sync, TERMINAL[0],
                             contender.busy)
        parts = cleave_parts(folder, source)
    elif contender.durable:
        # The same durable work as cleave's on a medium that orders nothing:
        # every part forced to the disk (coreutils' sync of named files
        # calls fsync on each), inside the clock.
        elapsed, cpu, _ = run_baseline(f"split -b {part_size} -a 6 -d {source} gnu. && sync gnu.*", folder,
                                       final_sync, shell=True)
        figures = (elapsed, cpu, None)  # the peak of children so far is no figure of its own
        parts = sorted(glob.glob(os.path.join(folder, "gnu.*")))
    elif contender.minimal:
        command = [contender.minimal, source, str(part_size), str(len(os.sched_getaffinity(0))), "min."]
        figures = run_baseline(command, folder, final_sync, busy=contender.busy)[:2] + (None,)
        parts = sorted(glob.glob(os.path.join(folder, "min.*")))
    else:
        figures = run_baseline(["split", "-b", str(part_size), "-a", "6", "-d", source, "gnu."], folder, final_sync,
                               busy=contender.busy)
        parts = sorted(glob.glob(os.path.join(folder, "gnu.*")))
    return figures, parts


def join_round(contender, folder, source, parts, final_sync):
    """One join of cleave's parts of source into a new file; returns figures and the result's path
    (for the write alone, its file of zeros, which is not the source)."""
    if contender.writes_alone:
        # No file read: as many bytes written into a new file, 1 MiB of
        # /dev/zero a call, to show how much of a join's time and of its
        # spread from round to round the writing alone sets on this machine.
        # dd's reading of /dev/zero, a clearing of its buffer, is in its time
        # (0.3 s per 4 GiB here, measured to /dev/null).
        length = sum(os.path.getsize(part) for part in parts)
        command = ["dd", "if=/dev/zero", "of=alone.out", "bs=1M", f"count={length}", "iflag=count_bytes",
                   "status=none"]
        elapsed, cpu, _ = run_baseline(command, folder, final_sync)
        alone = os.path.join(folder, "alone.out")
        if os.path.getsize(alone) != length:
            sys.exit("dd wrote a file of another size than the join's")
        return (elapsed, cpu, None), alone  # the peak of children so far is no figure of dd's
    if contender.program:
        figures = run_cleave(contender.program, source + ".c00", b"", folder, final_sync, TERMINAL[0])
        return figures, os.path.join(folder, source)
    listing = write_list(folder, parts)
    if contender.minimal_join:
        figures = run_baseline([contender.minimal_join, "minimal.out", listing], folder, final_sync)
        return figures, os.path.join(folder, "minimal.out")
    # The shell opens the output, after the remount of a cold run.
    then_sync = " && sync cat.out" if contender.durable else ""
    figures = run_baseline(f"xargs -d '\\n' -a {listing} cat > cat.out{then_sync}", folder, final_sync, shell=True)
    if contender.durable:
        figures = (figures[0], figures[1], None)
    return figures, os.path.join(folder, "cat.out")


def bench_case(contenders, folder, source, length, part_size, rounds, args, sparse_data=None):
    """Runs the split and the join rounds of one case; returns {operation: {contender: [(figures, space)]}}."""
    make_source(os.path.join(folder, source), length, sparse_data)
    split_contenders = [c for c in contenders if not (c.writes_alone or c.minimal_join)]
    join_contenders = [c for c in contenders if not (c.minimal or c.busy)]
    rows = {"split": {c.name: [] for c in split_contenders}, "join": {c.name: [] for c in join_contenders}}
    kept = os.path.join(folder, source + ".kept")
    for index in range(rounds):
        for contender in rotated(split_contenders, index, args.first) if not args.join_only else []:
            figures, parts = split_round(contender, folder, source, part_size, args.sync)
            rows["split"][contender.name].append((figures, disk_use(parts)))
            check_parts(folder, source, parts, part_size)
            remove(parts)
        if args.split_only:
            continue
        # One set of cleave's parts serves every join of the round; the
        # source steps aside, so that each join makes a new file as cat does.
        cleave = next(c for c in contenders if c.program)
        split_round(cleave, folder, source, part_size, False)
        parts = cleave_parts(folder, source)
        os.rename(os.path.join(folder, source), kept)
        for contender in rotated(join_contenders, index, args.first):
            figures, result = join_round(contender, folder, source, parts, args.sync)
            rows["join"][contender.name].append((figures, disk_use([result])))
            if not contender.writes_alone:
                check_same(folder, result, kept)
            remove([result])
        os.rename(kept, os.path.join(folder, source))
        remove(parts)
    remove([os.path.join(folder, "names.list")])
    return rows


def spread(values, unit="s", digits=2):
    return f"{statistics.median(values):.{digits}f} {unit} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def report(label, operation, runs, baseline_name, sparse, against=(), only=None):
    """A row for every contender (or those named in only) against the baseline; against: more (contender,
    other) pairs, each a row of contender's time over other's in the same rounds."""
    pairs = [(name, baseline_name) for name in runs if name != baseline_name and (only is None or name in only)]
    pairs += [(name, other) for name, other in against if name in runs and other in runs]
    for name, other in pairs:
        mine, baseline = runs[name], runs[other]
        ratios = [m[0][0] / b[0][0] for m, b in zip(mine, baseline)]
        versus = other if other != baseline_name else "split" if operation == "split" else "cat"
        if other == DURABLE:
            versus = ("split" if operation == "split" else "cat") + " + sync"
        column = operation if " vs " in operation else f"{operation} vs {versus}"
        cells = [label, column, name,
                 f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})",
                 spread([m[0][0] for m in mine]), spread([b[0][0] for b in baseline]),
                 f"{statistics.median(m[0][1][0] for m in mine):.2f} s + {statistics.median(m[0][1][1] for m in mine):.2f} s",
                 "—" if mine[0][0][2] is None else f"{max(m[0][2] for m in mine) / 1024:.1f} MiB"]
        if sparse:
            cells += [f"{statistics.median(m[1] for m in mine) / (1 << 20):.0f} MiB",
                      f"{statistics.median(b[1] for b in baseline) / (1 << 20):.0f} MiB"]
        print("| " + " | ".join(cells) + " |", flush=True)


def header(sparse):
    columns = ["source", "operation", "build", "median ratio cleave/baseline (spread)", "cleave", "baseline",
               "cleave CPU user + system", "cleave peak RSS"]
    if sparse:
        columns += ["cleave disk used", "baseline disk used"]
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns), flush=True)


class LoopMount:
    """A file system of its own in an image file on a loop device. For cold
    runs its reads and writes bypass the page cache of the image (direct
    I/O), so that an unmount and a mount empty every cache of the files in
    it: data, inodes and folders. The machine-wide drop_caches would do the same for every
    process on a shared machine, and a container may not write it."""

    def __init__(self, kind, size, cold):
        self.work = tempfile.mkdtemp(prefix="cleave-bench-mount-")
        self.image, self.point = os.path.join(self.work, kind + ".img"), os.path.join(self.work, "mnt")
        os.mkdir(self.point)
        subprocess.run(["truncate", "-s", str(size), self.image], check=True)
        make = {"ext4": ["mkfs.ext4", "-q", "-F", "-i", "4096"], "xfs": ["mkfs.xfs", "-q", "-m", "reflink=1"],
                "btrfs": ["mkfs.btrfs", "-q"]}[kind]
        subprocess.run(make + [self.image], check=True)
        # Without direct I/O the image's pages stay in the page cache, and a
        # remount would find them there.
        direct = "--direct-io=on" if cold else "--direct-io=off"
        self.device = subprocess.run(["losetup", direct, "--show", "-f", self.image], check=True,
                                     capture_output=True, text=True).stdout.strip()
        self.mount()

    def mount(self):
        subprocess.run(["mount", self.device, self.point], check=True)

    def remount(self):
        """Empties the caches of everything in the file system."""
        subprocess.run(["umount", self.point], check=True)
        self.mount()

    def close(self):
        subprocess.run(["umount", self.point], check=False)
        subprocess.run(["losetup", "-d", self.device], check=False)
        shutil.rmtree(self.work)


class FuseMount:
    """A FAT32 (fusefat) or exFAT (exfat-fuse) image mounted through FUSE, as
    a stick is on a machine without those kernel modules. A remount ends the
    FUSE daemon and starts a new one, which empties its caches; the image's
    own pages stay in the page cache."""

    def __init__(self, kind, size):
        self.kind = kind
        self.work = tempfile.mkdtemp(prefix="cleave-bench-mount-")
        self.image, self.point = os.path.join(self.work, kind + ".img"), os.path.join(self.work, "mnt")
        os.mkdir(self.point)
        subprocess.run(["truncate", "-s", str(size), self.image], check=True)
        make = {"fusefat": ["mkfs.vfat", "-F", "32"], "exfat-fuse": ["mkfs.exfat"]}[kind]
        subprocess.run(make + [self.image], check=True, stdout=subprocess.DEVNULL)
        self.device = None
        if kind == "exfat-fuse":
            # Run as root, exfat-fuse mounts block devices only (fuseblk).
            self.device = subprocess.run(["losetup", "--show", "-f", self.image], check=True,
                                         capture_output=True, text=True).stdout.strip()
        self.mount()

    def mount(self):
        command = {"fusefat": ["fusefat", "-o", "rw+", self.image, self.point],
                   "exfat-fuse": ["mount.exfat-fuse", self.device or "", self.point]}[self.kind]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def remount(self):
        subprocess.run(["umount", self.point], check=True)
        self.mount()

    def close(self):
        subprocess.run(["umount", self.point], check=False)
        if self.device:
            subprocess.run(["losetup", "-d", self.device], check=False)
        shutil.rmtree(self.work)


def cpu_quota(cpus):
    """A cgroup allowing cpus processors' worth of CPU time (cgroup v2's
    cpu.max where its cpu controller is on, else v1's cfs_quota_us); returns
    the function that moves a starting child into it, and the cleanup."""
    name = f"cleave-bench-{os.getpid()}"
    v2 = "/sys/fs/cgroup"
    period = 100000
    if os.path.exists(os.path.join(v2, "cgroup.controllers")) and \
            "cpu" in open(os.path.join(v2, "cgroup.controllers")).read().split():
        folder = os.path.join(v2, name)
        os.mkdir(folder)
        with open(os.path.join(folder, "cpu.max"), "w") as out:
            out.write(f"{int(cpus * period)} {period}")
    else:
        folder = os.path.join(v2, "cpu", name)
        os.mkdir(folder)
        with open(os.path.join(folder, "cpu.cfs_period_us"), "w") as out:
            out.write(str(period))
        with open(os.path.join(folder, "cpu.cfs_quota_us"), "w") as out:
            out.write(str(int(cpus * period)))
    procs = os.path.join(folder, "cgroup.procs")

    def enter():
        with open(procs, "w") as out:
            out.write(str(os.getpid()))

    def leave():
        os.rmdir(folder)

    return enter, leave


def crowd(folder, count):
    """count empty files of other names beside the set, made once."""
    for index in range(count):
        path = os.path.join(folder, f"crowd-{index:07d}")
        if not os.path.exists(path):
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))


def uncrowd(folder, count):
    remove(os.path.join(folder, f"crowd-{index:07d}") for index in range(count))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/cleave",
                        help="the cleave build to time (default: %(default)s)")
    parser.add_argument("--variant", help="other cleave builds, comma-separated, timed in the same rounds")
    parser.add_argument("--labels", default="now,before", help="the names of the builds in the tables, comma-separated")
    parser.add_argument("--minimal", action="store_true",
                        help="splits also time bench/minimal_split.c (built with cc): one thread per usable "
                             "processor creating parts and copying them (copy_file_range, or a buffer inside a "
                             "page), no checks, no sync")
    parser.add_argument("--busy", type=size_arg,
                        help="each split contender also runs with another program (dd) writing this many bytes "
                             "into the same folder meanwhile, and is set against its quiet runs")
    parser.add_argument("--dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "cleave-bench"),
                        help="the folder the runs work in, made if missing (default: $TMPDIR/cleave-bench)")
    parser.add_argument("--sizes", default="1G,4G", help="source sizes, comma-separated (K, M, G; default: %(default)s)")
    parser.add_argument("--part-sizes", default="15728640,1440000",
                        help="part sizes in bytes, comma-separated (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per case (default: %(default)s)")
    parser.add_argument("--first", choices=["rotate", "cleave", "baseline"], default="rotate",
                        help="who runs first in each round; rotate unless checking the order's effect")
    parser.add_argument("--sync", action="store_true", help="a final syncfs inside the clock")
    parser.add_argument("--split-only", action="store_true", help="time the splits only")
    parser.add_argument("--join-only", action="store_true", help="time the joins only")
    parser.add_argument("--sparse", action="store_true",
                        help="instead: a 20 GiB file holding 100 MiB of data, 15,728,640-byte parts")
    parser.add_argument("--many", action="store_true", help="instead: 1 GiB in 4096-byte parts (262,144), joined")
    parser.add_argument("--terminal", action="store_true", help="cleave's output on a pseudo-terminal (progress shown)")
    parser.add_argument("--mount", choices=["ext4", "xfs", "btrfs", "fusefat", "exfat-fuse"],
                        help="as root: run in a file system of this type, made for the run: loop-mounted, "
                             "or an image through FUSE (fusefat: FAT32, exfat-fuse: exFAT)")
    parser.add_argument("--mount-size", default="3G", help="the size of that file system's image")
    parser.add_argument("--cold", action="store_true",
                        help="with --mount: every timed run starts with every cache of that file system empty")
    parser.add_argument("--quota", type=float, help="as root: every timed run under a CPU quota of this many processors")
    parser.add_argument("--minimal-join", action="store_true",
                        help="also time bench/minimal_join.c (parts opened and hinted ahead, copied in the kernel) "
                             "in the join rounds, and give cleave's join against it too")
    parser.add_argument("--write-alone", action="store_true",
                        help="joins also time a write of as many zeros, reading no file (dd, 1 MiB a call), "
                             "reported as its own row against cat; it runs last in each round")
    parser.add_argument("--crowded", type=int, default=0, help="this many other files in the folder beside the set")
    parser.add_argument("--durable", action="store_true",
                        help="also time the baseline followed by a sync of each file it wrote (coreutils' sync "
                             "FILE..., an fsync of each), the durable work cleave does where the medium orders "
                             "nothing, and report cleave against it too")
    args = parser.parse_args()
    if args.cold and not args.mount:
        parser.error("--cold needs --mount")
    mount = None
    leave_quota = None
    try:
        if args.mount:
            if args.mount in ("fusefat", "exfat-fuse"):
                mount = FuseMount(args.mount, size_arg(args.mount_size))
            else:
                mount = LoopMount(args.mount, size_arg(args.mount_size), args.cold)
            args.dir = mount.point
            if args.cold:
                BEFORE_RUN.append(mount.remount)
        if args.quota:
            IN_CHILD[0], leave_quota = cpu_quota(args.quota)
        measure(args)
    finally:
        if leave_quota:
            leave_quota()
        if mount:
            mount.close()


def measure(args):
    TERMINAL[0] = args.terminal
    labels = args.labels.split(",")
    programs = [args.program] + (args.variant.split(",") if args.variant else [])
    if len(labels) < len(programs):
        sys.exit("--labels needs a name for every build")
    contenders = [Contender(label, os.path.abspath(program)) for label, program in zip(labels, programs)]
    against = []
    if args.minimal:
        work = tempfile.mkdtemp(prefix="cleave-bench-minimal-")
        atexit.register(shutil.rmtree, work, True)
        built = os.path.join(work, "minimal_split")
        subprocess.run(["cc", "-O2", "-pthread", "-o", built,
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "minimal_split.c")], check=True)
        contenders.append(Contender("minimal", minimal=built))
        against += [(c.name, "minimal") for c in contenders if c.program]
    if args.busy:
        BUSY[0] = args.busy
        quiet = [c for c in contenders]
        contenders += [Contender(c.name + " busy", c.program, minimal=c.minimal, busy=True) for c in quiet]
        contenders.append(Contender("baseline busy", busy=True))
        against += [(c.name + " busy", c.name) for c in quiet]  # the baseline's busy row is against it already
    contenders.append(Contender("baseline"))
    if args.durable:
        contenders.append(Contender(DURABLE, durable=True))
    if args.minimal_join:
        # Built outside the measured folder, which --mount remounts.
        work = tempfile.mkdtemp(prefix="cleave-bench-minimal-join-")
        atexit.register(shutil.rmtree, work, True)
        program = os.path.join(work, "minimal_join")
        subprocess.run(["cc", "-O2", "-pthread", "-o", program,
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "minimal_join.c")], check=True)
        contenders.append(Contender("minimal join", minimal_join=program))
    if args.write_alone:
        contenders.append(Contender("write alone", writes_alone=True))
    os.makedirs(args.dir, exist_ok=True)
    conditions = "final sync inside the clock" if args.sync else "page cache, no final sync"
    if args.cold:
        conditions = f"cold: {args.mount} remounted before each run" + (", final sync" if args.sync else "")
    elif args.mount:
        conditions += f", on {args.mount}"
    if args.quota:
        conditions += f", CPU quota of {args.quota:g} processors"
    if args.busy:
        conditions += f", busy rows with {args.busy >> 20} MiB written by another program meanwhile"
    if args.crowded:
        conditions += f", {args.crowded:,} other files in the folder"
        crowd(args.dir, args.crowded)
    print(f"{conditions}; {args.rounds} rounds, order {args.first}; medians (lowest–highest)\n")
    header(args.sparse)
    if args.sparse:
        rows = bench_case(contenders, args.dir, "sparse", 20 << 30, 15728640, args.rounds, args, sparse_data=100 << 20)
        for operation, runs in rows.items():
            report("20 GiB, 100 MiB data, 15,728,640", operation, runs, "baseline", True)
        remove([os.path.join(args.dir, "sparse")])
    elif args.many:
        rows = many_parts(contenders, args)
        report("1 GiB, 4,096 (262,144 parts)", "join", rows, "baseline", False)
    else:
        for length in map(size_arg, args.sizes.split(",")):
            for part_size in map(int, args.part_sizes.split(",")):
                rows = bench_case(contenders, args.dir, f"src-{length}", length, part_size, args.rounds, args)
                for operation, runs in rows.items():
                    if runs[contenders[0].name]:
                        report(f"{length >> 20} MiB, {part_size:,}", operation, runs, "baseline", False,
                               against if operation == "split" else ())
                        if args.durable:
                            report(f"{length >> 20} MiB, {part_size:,}", operation, runs, DURABLE, False,
                                   only=[c.name for c in contenders if c.program and not c.busy])
                if args.minimal_join and rows["join"][contenders[0].name]:
                    # The same rounds against the minimal join in place of cat.
                    joins = {n: r for n, r in rows["join"].items() if n not in ("baseline", "write alone", DURABLE)}
                    report(f"{length >> 20} MiB, {part_size:,}", "join vs minimal join", joins, "minimal join", False)
    if args.crowded:
        uncrowd(args.dir, args.crowded)


def many_parts(contenders, args):
    """Joins of 1 GiB in 4096-byte parts, made once by cleave; cat reads the
    names in batches through xargs (one cat cannot take 262,144 arguments)."""
    folder, source = args.dir, "many"
    make_source(os.path.join(folder, source), 1 << 30)
    cleave = contenders[0]
    run_cleave(cleave.program, source, answer_for(4096), folder)
    parts = cleave_parts(folder, source)
    check_parts(folder, source, parts, 4096)
    kept = os.path.join(folder, source + ".kept")
    os.rename(os.path.join(folder, source), kept)
    contenders = [c for c in contenders if not (c.minimal or c.busy)]  # leaves out the split's own contenders
    runs = {c.name: [] for c in contenders}
    for index in range(args.rounds):
        for contender in rotated(contenders, index, args.first):
            figures, result = join_round(contender, folder, source, parts, args.sync)
            runs[contender.name].append((figures, 0))
            if not contender.writes_alone:
                check_same(folder, result, kept)
            remove([result])
    remove(parts + [kept, os.path.join(folder, "names.list")])
    return runs


if __name__ == "__main__":
    main()
