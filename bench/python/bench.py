"""The Python package against the C API and the velkor tool on one photo,
each figure from whole processes run interleaved (A B A B ...), medians.

  bench.py --photo PHOTO.heic --python VENV/bin/python --capi python_bench_capi_decode
           --velkor velkor [--pairs N] [--work DIR]

1. The call: REPS decodes to RGBA in one process, through the package
   (photo.decode("RGBA"), the shared pool) and through the C API
   (velkor_photo_decode on a pool of every core made once, --pool), the
   first call of each process (which loads libavcodec) left out.
2. Peak memory (VmHWM, read by each process at its end) of those processes,
   and of the interpreter alone.
3. `Image.open(PHOTO).load()` in a process against `velkor decode PHOTO
   OUT.y4m`: wall (spawn to exit), CPU (user + system, wait4) and peak;
   and processes that stop on the way (the interpreter's start, Pillow
   imported, velkor too, Image.open() without load()), which show where
   the wall goes.
4. 16 files (copies of the photo) opened and decoded in a loop with
   threads=1 against the same on a ThreadPoolExecutor of 16 (threads=1
   each, and on the shared pool), in one process, interleaved.
The parent imports nothing of the package, so that it stays small: a
child's ru_maxrss is never below what its parent held.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import time
from pathlib import Path
from typing import Dict, List, Tuple

HERE = Path(__file__).resolve().parent


def run_measured(argv: List[str]) -> Tuple[float, float, int, Dict[str, List[str]]]:
    """Wall s, CPU s (user + system) and ru_maxrss KiB of one process, from
    wait4, and the key/value lines it printed."""
    read, write = os.pipe()
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, write, 1), (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_CLOSE, read)])
    os.close(write)
    with os.fdopen(read) as pipe:
        out = pipe.read()
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed ({os.waitstatus_to_exitcode(status)})")
    values: Dict[str, List[str]] = {}
    for line in out.splitlines():
        key, _, rest = line.partition(" ")
        values.setdefault(key, []).append(rest)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, values


def median(values: List[float]) -> float:
    return statistics.median(values) if values else float("nan")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--photo", required=True)
    parser.add_argument("--python", required=True, help="the interpreter of a venv the package is installed in")
    parser.add_argument("--capi", required=True)
    parser.add_argument("--velkor", required=True)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--reps", type=int, default=6, help="decodes per process of the call figure")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    photo = str(Path(args.photo).resolve())
    work = Path(args.work or Path(args.photo).resolve().parent / "python-bench")
    work.mkdir(parents=True, exist_ok=True)
    python = str(Path(args.python).absolute())  # a venv's python: its link, not what it points to
    child = str(HERE / "child.py")
    files = []
    for k in range(16):
        path = work / f"photo-{k:02d}.heic"
        if not path.exists():
            shutil.copyfile(photo, path)
        files.append(str(path))
    y4m = str(work / "out.y4m")

    samples: Dict[str, List[float]] = {}

    def add(key: str, value: float) -> None:
        samples.setdefault(key, []).append(value)

    for pair in range(args.pairs):
        # 1 and 2: the call, and the peaks.
        for side, argv in (("c", [args.capi, "--pool", "--rss", "--reps", str(args.reps), photo]),
                           ("py", [python, child, "decode", str(args.reps), photo])):
            _, _, _, values = run_measured(argv)
            for ms in values["decode_ms"][1:]:
                add(f"call_{side}", float(ms))
            add(f"peak_{side}", float(values["peak_kib"][0]))
        for case in ("start", "import", "import-pil", "import-pillow", "pillow-open"):
            wall, cpu, _, values = run_measured([python, child, case] + ([photo] if case == "pillow-open" else []))
            add(f"peak_{case}", float(values["peak_kib"][0]))
            add(f"wall_{case}", wall)
        # 3: Pillow against velkor decode to Y4M.
        for side, argv in (("velkor", [args.velkor, "decode", photo, y4m]),
                           ("pillow", [python, child, "pillow", photo])):
            wall, cpu, maxrss, values = run_measured(argv)
            add(f"wall_{side}", wall)
            add(f"cpu_{side}", cpu)
            add(f"rss_{side}", float(values["peak_kib"][0]) if "peak_kib" in values else float(maxrss))
        print(f"pair {pair + 1}/{args.pairs} done", file=sys.stderr)
    # 4: the 16 files, interleaved inside one process.
    _, _, _, values = run_measured([python, child, "files", str(args.pairs)] + files)
    for name in ("loop", "pool_threads1", "pool_shared"):
        for line in values[f"{name}_s"]:
            wall, cpu = map(float, line.split())
            add(f"files_{name}_wall", wall)
            add(f"files_{name}_cpu", cpu)

    m = {key: median(v) for key, v in samples.items()}
    mib = 1024.0
    load = os.getloadavg()
    print(f"\nPhoto: {photo} ({os.path.getsize(photo)} bytes); {args.pairs} pairs, {args.reps} decodes a process; "
          f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; {os.cpu_count()} processors\n")
    print("| figure | C API / velkor | Python | ratio | goal |")
    print("|---|---|---|---|---|")
    print(f"| decode call to RGBA, wall ms | {m['call_c']:.1f} | {m['call_py']:.1f} | "
          f"{m['call_py'] / m['call_c']:.3f} | <= 1.03 |")
    print(f"| peak of the decoding process, MiB | {m['peak_c'] / mib:.1f} | {m['peak_py'] / mib:.1f} | "
          f"+{(m['peak_py'] - m['peak_c']) / mib:.1f} | <= +{m['peak_start'] / mib:.1f} (the interpreter's start; "
          f"{m['peak_import'] / mib:.1f} with velkor imported) |")
    print(f"| `Image.open().load()` against `velkor decode` to Y4M, wall s | {m['wall_velkor']:.3f} | "
          f"{m['wall_pillow']:.3f} | {m['wall_pillow'] / m['wall_velkor']:.2f} | <= 1.1 |")
    print(f"| processes that stop on the way, wall s: the interpreter's start; Pillow imported; velkor too; "
          f"Image.open() | | {m['wall_start']:.3f}; {m['wall_import-pil']:.3f}; {m['wall_import-pillow']:.3f}; "
          f"{m['wall_pillow-open']:.3f} | {m['wall_start'] / m['wall_velkor']:.2f}; "
          f"{m['wall_import-pil'] / m['wall_velkor']:.2f}; {m['wall_import-pillow'] / m['wall_velkor']:.2f}; "
          f"{m['wall_pillow-open'] / m['wall_velkor']:.2f} | |")
    print(f"| the same, CPU s | {m['cpu_velkor']:.3f} | {m['cpu_pillow']:.3f} | "
          f"{m['cpu_pillow'] / m['cpu_velkor']:.2f} | |")
    print(f"| the same, peak MiB | {m['rss_velkor'] / mib:.1f} | {m['rss_pillow'] / mib:.1f} | "
          f"{m['rss_pillow'] / m['rss_velkor']:.2f} | |")
    loop = m["files_loop_wall"]
    for name, what in (("pool_threads1", "threads=1 each"), ("pool_shared", "the shared pool")):
        print(f"| 16 files, a loop with threads=1 against a ThreadPoolExecutor ({what}), wall s | {loop:.3f} | "
              f"{m[f'files_{name}_wall']:.3f} | {loop / m[f'files_{name}_wall']:.1f}x faster | >= 6x |")
    print(f"| the same, CPU s (loop / threads=1 each / shared pool) | {m['files_loop_cpu']:.2f} | "
          f"{m['files_pool_threads1_cpu']:.2f} / {m['files_pool_shared_cpu']:.2f} | | |")


if __name__ == "__main__":
    main()
