"""One measured process of bench.py, importing only what its case needs:
  child.py start                 the interpreter alone
  child.py import                with velkor imported
  child.py import-pil            with Pillow imported (PIL.Image)
  child.py import-pillow         with Pillow and velkor imported, the opener registered
  child.py pillow-open PHOTO     that and Image.open(PHOTO), not loaded
  child.py decode REPS PHOTO     REPS decodes to RGBA (each call's wall time)
  child.py pillow PHOTO          Image.open(PHOTO).load() through velkor's opener
  child.py files PAIRS PHOTO...  the files decoded in a loop with threads=1 and
                                 on a ThreadPoolExecutor, interleaved
Each prints "key value" lines, the last "peak_kib N" (its VmHWM)."""

import sys
import time


def peak_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main() -> None:
    case = sys.argv[1]
    if case == "import":
        import velkor  # noqa: F401
    elif case == "import-pil":
        from PIL import Image  # noqa: F401
    elif case == "import-pillow":
        from PIL import Image  # noqa: F401

        import velkor

        velkor.register_opener()
    elif case == "pillow-open":
        from PIL import Image

        import velkor

        velkor.register_opener()
        with Image.open(sys.argv[2]) as image:
            print(f"size {image.size[0]}x{image.size[1]}")
    elif case == "decode":
        import velkor

        photo = velkor.open(sys.argv[3])
        picture = None
        for _ in range(int(sys.argv[2])):
            picture = None  # as the C program frees each picture before the next decode
            start = time.perf_counter()
            picture = photo.decode("RGBA")
            print(f"decode_ms {(time.perf_counter() - start) * 1e3:.3f}")
        del picture
    elif case == "pillow":
        from PIL import Image

        import velkor

        velkor.register_opener()
        with Image.open(sys.argv[2]) as image:
            image.load()
    elif case == "files":
        from concurrent.futures import ThreadPoolExecutor

        import velkor

        paths = sys.argv[3:]

        def one(path: str, threads: int) -> int:
            with velkor.open(path) as photo:
                return photo.decode("RGBA", threads=threads).width

        with ThreadPoolExecutor(len(paths)) as pool:
            for _ in range(int(sys.argv[2])):
                for name, run in (("loop", lambda: [one(p, 1) for p in paths]),
                                  ("pool_threads1", lambda: list(pool.map(one, paths, [1] * len(paths)))),
                                  ("pool_shared", lambda: list(pool.map(one, paths, [0] * len(paths))))):
                    wall, cpu = time.perf_counter(), time.process_time()
                    run()
                    print(f"{name}_s {time.perf_counter() - wall:.4f} {time.process_time() - cpu:.4f}")
    elif case != "start":
        raise SystemExit(f"child.py: no case {case}")
    print(f"peak_kib {peak_kib()}")


main()
