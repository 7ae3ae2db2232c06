#!/usr/bin/env python3
"""On a loop-mounted XFS with reflink (as root): the time and space a split and
a join of a 512 MiB file take with each menu size, beside a full copy of it
(cp --reflink=never), and whether the parts share the source's extents.

Extents can be shared only where a part starts on a block boundary of the
source: 15,728,640 is a multiple of XFS's 4096-byte block, 1,440,000 is not.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench import cleave_parts, run_cleave

MENU = ((15728640, b"3\n"), (1440000, b"2\n"))


def used_bytes(path):
    """Bytes in use on the file system, after its pending work is done."""
    os.sync()
    info = os.statvfs(path)
    return (info.f_blocks - info.f_bfree) * info.f_frsize


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cleave")
    work = tempfile.mkdtemp(prefix="cleave-reflink-")
    image, mount = os.path.join(work, "xfs.img"), os.path.join(work, "mnt")
    os.mkdir(mount)
    subprocess.run(["truncate", "-s", "3G", image], check=True)
    subprocess.run(["mkfs.xfs", "-q", "-m", "reflink=1", image], check=True)
    subprocess.run(["mount", "-o", "loop", image, mount], check=True)
    try:
        length = 512 << 20
        with open(os.path.join(mount, "src"), "wb") as out:
            out.write(os.urandom(length))
        rows = []
        for part_size, answer in MENU:
            before = used_bytes(mount)
            split = run_cleave(program, "src", answer, mount)[0]
            split_space = used_bytes(mount) - before
            os.rename(os.path.join(mount, "src"), os.path.join(mount, "src.orig"))
            before = used_bytes(mount)
            join = run_cleave(program, "src.c00", b"", mount)[0]
            join_space = used_bytes(mount) - before
            subprocess.run(["cmp", "src", "src.orig"], cwd=mount, check=True)
            os.remove(os.path.join(mount, "src"))
            os.rename(os.path.join(mount, "src.orig"), os.path.join(mount, "src"))
            for part in cleave_parts(mount, "src"):
                os.remove(part)
            rows.append((part_size, split, split_space, join, join_space))
        # The full copy is made last: space an XFS file frees shows only later.
        before = used_bytes(mount)
        start = time.perf_counter()
        subprocess.run(["cp", "--reflink=never", "src", "copy"], cwd=mount, check=True)
        full = time.perf_counter() - start  # into the page cache, as cleave's times are
        full_space = used_bytes(mount) - before
        print("| operation | time | space used | extents shared |")
        print("|---|---|---|---|")
        print(f"| full copy of 512 MiB (cp --reflink=never) | {full:.3f} s | {full_space / (1 << 20):.1f} MiB | no |")
        for part_size, split, split_space, join, join_space in rows:
            for name, seconds, space in ((f"cleave split, {part_size:,}-byte parts", split, split_space),
                                         (f"cleave join of those parts", join, join_space)):
                shared = "yes" if space < length / 100 else "no"
                print(f"| {name} | {seconds:.3f} s ({100 * seconds / full:.0f} % of the copy) "
                      f"| {space / (1 << 20):.1f} MiB | {shared} |")
    finally:
        subprocess.run(["umount", mount], check=False)
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
