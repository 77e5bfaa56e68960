"""Decodes from many Python threads: the same pixels, the GIL let go, and a
photo closed while it is used."""

from __future__ import annotations

import ctypes
import ctypes.util
import hashlib
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from conftest import fixture

import velkor

MANY = [fixture(f"many-{i:02d}.heic") for i in range(16)]


def _digest(picture: velkor.Picture) -> str:
    return hashlib.sha256(memoryview(picture).cast("B")).hexdigest()


def test_16_threads_on_16_files():
    expected = [_digest(velkor.open(path).decode("RGB", threads=1)) for path in MANY]

    def decode(path, threads):
        with velkor.open(path) as photo:
            return _digest(photo.decode("RGB", threads=threads))

    with ThreadPoolExecutor(16) as pool:
        # threads=0: all on the one shared pool; 1 and 3: threads of their own.
        for threads in (0, 1, 3):
            assert list(pool.map(decode, MANY, [threads] * 16)) == expected, threads


def test_16_threads_on_one_photo():
    photo = velkor.open(fixture("grid.heic"))
    regions = [(37 * k, 11 * k, 500, 300) for k in range(16)]
    expected = [_digest(photo.decode("RGBA", region=r, threads=1)) for r in regions]
    encoded = photo.encode("PNG", png_level=1, threads=1)
    barrier = threading.Barrier(16)

    def work(k):
        barrier.wait()
        picture = photo.decode("RGBA", region=regions[k])
        return _digest(picture), photo.encode("PNG", png_level=1) if k % 4 == 0 else encoded

    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(work, range(16)))
    assert [digest for digest, _ in results] == expected
    assert all(png == encoded for _, png in results)
    photo.close()


def _runs_beside(call) -> int:
    """How many steps another Python thread made while `call` ran. The
    switch interval is made long, and that thread lets the GIL go after each
    step: it can then step only while this thread has let the GIL go, as a
    call through ctypes.CDLL does and one through ctypes.PyDLL does not."""
    steps = 0
    stop = threading.Event()

    def stepper():
        nonlocal steps
        while not stop.is_set():
            steps += 1
            time.sleep(0)  # lets the GIL go

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    thread = threading.Thread(target=stepper)
    thread.start()
    try:
        time.sleep(0.01)  # the stepper is running
        moved = 0
        for _ in range(3):
            before = steps
            call()
            moved = max(moved, steps - before)
        return moved
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)


def test_the_gil_is_released_while_the_library_decodes():
    # The measure itself, on a sleep that keeps the GIL and one that does not.
    libc = ctypes.util.find_library("c")
    assert _runs_beside(lambda: ctypes.PyDLL(libc).usleep(20000)) == 0
    assert _runs_beside(lambda: ctypes.CDLL(libc).usleep(20000)) > 0
    photo = velkor.open(MANY[-1])
    assert _runs_beside(lambda: photo.decode("RGB", threads=1)) > 0
    assert _runs_beside(lambda: photo.encode("JPEG", threads=1)) > 0


def test_close_while_other_threads_decode():
    photo = velkor.open(fixture("grid.heic"))
    expected = _digest(photo.decode("RGB", threads=1))
    started = threading.Barrier(9)

    def decode():
        started.wait()
        try:
            return _digest(photo.decode("RGB"))
        except ValueError as closed:  # it was closed before this call began
            return str(closed)

    with ThreadPoolExecutor(8) as pool:
        futures = [pool.submit(decode) for _ in range(8)]
        started.wait()
        photo.close()
        results = [f.result() for f in futures]
    # Each call either ran to its end on the photo or was refused cleanly.
    assert all(r in (expected, "the photo is closed") for r in results), results
    assert photo.closed
