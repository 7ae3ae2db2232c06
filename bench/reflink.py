#!/usr/bin/env python3
"""On a loop-mounted XFS with reflink (as root): the time and space a split and
a join of a 512 MiB file take, beside a full copy of it (cp --reflink=never)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench import run_cleave


def free_bytes(path):
    os.sync()
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cleave")
    work = tempfile.mkdtemp(prefix="cleave-reflink-")
    image, mount = os.path.join(work, "xfs.img"), os.path.join(work, "mnt")
    os.mkdir(mount)
    subprocess.run(["truncate", "-s", "2G", image], check=True)
    subprocess.run(["mkfs.xfs", "-q", "-m", "reflink=1", image], check=True)
    subprocess.run(["mount", "-o", "loop", image, mount], check=True)
    try:
        length = 512 << 20
        with open(os.path.join(mount, "src"), "wb") as out:
            out.write(os.urandom(length))
        # The full copy is made last: space an XFS file frees shows only later.
        before = free_bytes(mount)
        split = run_cleave(program, "src", b"3\n", mount)[0]
        os.sync()
        split_space = before - free_bytes(mount)
        os.rename(os.path.join(mount, "src"), os.path.join(mount, "src.orig"))
        before = free_bytes(mount)
        join = run_cleave(program, "src.c00", b"", mount)[0]
        os.sync()
        join_space = before - free_bytes(mount)
        subprocess.run(["cmp", "src", "src.orig"], cwd=mount, check=True)
        before = free_bytes(mount)
        start = time.perf_counter()
        subprocess.run(["cp", "--reflink=never", "src", "copy"], cwd=mount, check=True)
        full = time.perf_counter() - start  # into the page cache, as cleave's times are
        full_space = before - free_bytes(mount)
        print("| operation | time | space used |")
        print("|---|---|---|")
        print(f"| full copy (cp --reflink=never) | {full:.3f} s | {full_space >> 20} MiB |")
        for name, seconds, space in (("cleave split, 15,728,640-byte parts", split, split_space),
                                     ("cleave join", join, join_space)):
            print(f"| {name} | {seconds:.3f} s ({100 * seconds / full:.1f} % of the copy) | {space / (1 << 20):.2f} MiB |")
    finally:
        subprocess.run(["umount", mount], check=False)
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
