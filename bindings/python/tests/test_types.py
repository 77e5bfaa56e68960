"""The package's inline types, as a user's type checker sees them through
its py.typed marker (mypy, where it is installed)."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")

USER = """
    import numpy
    import velkor

    def thumbnail(path: str) -> bytes:
        with velkor.open(path, max_pixels=1 << 26) as photo:
            primary: velkor.ImageInfo | None = photo.primary
            if primary is not None and primary.gain_map is not None:
                stops: float = primary.gain_map.headroom
            picture: velkor.Picture = photo.decode("RGB", fit=(256, None), threads=1)
            width: int = picture.width
            array = numpy.asarray(picture)
            exif: bytes | None = photo.exif
            return photo.encode("JPEG", quality=80, fit=256)

    try:
        thumbnail("IMG.HEIC")
    except velkor.BadFileError as error:
        code: velkor.ErrorCode = error.code
        message: str = error.message
"""


def _mypy(tmp_path, source: str) -> subprocess.CompletedProcess:
    (tmp_path / "user.py").write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                           str(tmp_path / "cache"), "--ignore-missing-imports", str(tmp_path / "user.py")],
                          capture_output=True, text=True, cwd=tmp_path)


def test_users_code_type_checks_against_the_installed_package(tmp_path):
    done = _mypy(tmp_path, USER)
    assert done.returncode == 0, done.stdout + done.stderr


def test_wrong_calls_are_found(tmp_path):
    done = _mypy(tmp_path, """
        import velkor
        photo = velkor.open("IMG.HEIC")
        photo.decode(mode=3)
        width: str = photo.decode().width
        photo.encode(qualty=80)
    """)
    assert done.returncode == 1
    assert [line.split(": error: ")[0].rsplit(":", 1)[1] for line in done.stdout.splitlines()
            if ": error: " in line] == ["4", "5", "6"], done.stdout
