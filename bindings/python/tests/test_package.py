"""The package as installed: its metadata, the library it found, and its
ctypes structures against the C header."""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

import velkor
from velkor import _lib, _locate

from conftest import fixture


def test_installed_package_and_library():
    venv = os.environ.get("VELKOR_PYTHON_VENV")
    if not venv:
        pytest.skip("not run from an installed package (VELKOR_PYTHON_VENV unset)")
    # The installed copy, not the source folder's.
    assert Path(velkor.__file__).resolve().is_relative_to(Path(venv).resolve())
    assert Path(velkor.library_path).resolve() == Path(os.environ["VELKOR_PYTHON_EXPECT_LIBRARY"]).resolve()
    assert velkor.library_found_by == "recorded at install"
    info = metadata.metadata("velkor")
    assert (info["Name"], info["Version"], info["License"]) == ("velkor", velkor.__version__, "Apache-2.0")
    assert (Path(velkor.__file__).parent / "py.typed").is_file()
    # The project's licence goes with the package.
    licence = [f for f in metadata.files("velkor") if f.name == "LICENSE"]
    assert licence and licence[0].read_text() == (Path(__file__).resolve().parents[3] / "LICENSE").read_text()
    assert velkor.library_version.count(".") == 2


def test_library_named_at_import_time(tmp_path):
    library = os.environ.get("VELKOR_BUILD_LIBRARY")
    if not library:
        pytest.skip("VELKOR_BUILD_LIBRARY unset")
    link = tmp_path / _locate.SONAME
    link.symlink_to(library)
    env = dict(os.environ, VELKOR_PHOTO_LIBRARY=str(link))
    done = subprocess.run([sys.executable, "-c", "import velkor; print(velkor.library_path, velkor.library_found_by)"],
                          env=env, capture_output=True, text=True, check=True, cwd=tmp_path)
    assert done.stdout.split() == [str(link), "VELKOR_PHOTO_LIBRARY"]
    env["VELKOR_PHOTO_LIBRARY"] = str(tmp_path / "missing.so")
    done = subprocess.run([sys.executable, "-c", "import velkor"], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode != 0 and "missing.so" in done.stderr


def test_where_the_library_is_looked_for(tmp_path, monkeypatch):
    # A checkout with a built library, and a build tree elsewhere.
    checkout = tmp_path / "checkout"
    (checkout / "photo" / "include" / "velkor").mkdir(parents=True)
    (checkout / "photo" / "include" / "velkor" / "photo.h").write_text("")
    (checkout / "bindings" / "python").mkdir(parents=True)
    for build in (checkout / "build", tmp_path / "other"):
        (build / "photo").mkdir(parents=True)
        (build / "photo" / _locate.SONAME).write_bytes(b"")
    package = checkout / "bindings" / "python"
    assert _locate.checkout_of(package) == checkout.resolve()
    assert _locate.checkout_of(tmp_path / "other") is None
    for name in ("VELKOR_PHOTO_LIBRARY", "VELKOR_BUILD_DIR", "VELKOR_FROM"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PKG_CONFIG_PATH", str(tmp_path / "no-pkgconfig"))

    def found(**env):
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        try:
            path, how = _locate.locate(_locate.checkout_of(package))
            return path, how.split()[0]
        finally:
            for name in env:
                monkeypatch.delenv(name)

    in_checkout = (checkout / "build" / "photo" / _locate.SONAME).absolute()
    other = (tmp_path / "other" / "photo" / _locate.SONAME).absolute()
    assert found() == (in_checkout, "the")
    assert found(VELKOR_BUILD_DIR=str(tmp_path / "other")) == (other, "the")
    assert found(VELKOR_PHOTO_LIBRARY=str(other), VELKOR_BUILD_DIR=str(checkout / "build")) == \
        (other, "VELKOR_PHOTO_LIBRARY")
    # The failures say where they looked and what to set.
    cases = [
        dict(VELKOR_FROM="pkg-config"),  # skips the build trees; no velkor-photo.pc on the path
        dict(VELKOR_BUILD_DIR=str(tmp_path / "nothing")),
        dict(VELKOR_PHOTO_LIBRARY=str(tmp_path / "nothing.so")),
        dict(VELKOR_FROM="somewhere"),
    ]
    for env in cases:
        with pytest.raises(_locate.NotFound) as refused:
            found(**env)
        assert str(next(iter(env.values()))) in str(refused.value) or "pkg-config" in str(refused.value)


def test_structures_are_the_headers(tmp_path):
    compiler, include = os.environ.get("VELKOR_C_COMPILER"), os.environ.get("VELKOR_INCLUDE_DIR")
    if not compiler or not include:
        pytest.skip("VELKOR_C_COMPILER or VELKOR_INCLUDE_DIR unset")
    lines = ['#include <stdio.h>', '#include <stddef.h>', '#include "velkor/photo.h"', "int main(void) {"]
    expected = []
    for structure in _lib.STRUCTURES:
        name = structure.__name__
        lines.append(f'printf("{name} %zu\\n", sizeof({name}));')
        # The header's structure may have grown at its end past this package's.
        expected.append(f"{name} >= {ctypes.sizeof(structure)}")
        for field, _ in structure._fields_:
            lines.append(f'printf("{name}.{field} %zu %zu\\n", offsetof({name}, {field}), '
                         f'sizeof((({name}*)0)->{field}));')
            described = getattr(structure, field)
            expected.append(f"{name}.{field} {described.offset} {described.size}")
    lines.append("return 0; }")
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([compiler, "-std=c99", "-I", include, str(source), "-o", str(tmp_path / "layout")], check=True,
                   env=env)
    printed = subprocess.run([str(tmp_path / "layout")], capture_output=True, text=True, check=True,
                             env=env).stdout.splitlines()
    actual = []
    for line in printed:
        name, *numbers = line.split()
        if "." in name:
            actual.append(line)
        else:
            size = int(numbers[0])
            ours = ctypes.sizeof(getattr(_lib, name))
            actual.append(f"{name} >= {ours}" if size >= ours else line)
    assert actual == expected


def test_every_function_of_the_table_is_the_librarys():
    # Prototypes are set at first use: a name the library lacks would
    # otherwise show only where it is called.
    library = velkor._photo._L
    assert [name for name in _lib._FUNCTIONS if not library.has(name)] == []
    assert not library.has("velkor_no_such_function")
    with pytest.raises(AttributeError, match="velkor_no_such_function"):
        library.velkor_no_such_function


def test_a_decode_imports_only_what_it_needs(tmp_path):
    # typing (with re and contextlib) alone weighs more in a process than the
    # rest of the package's Python; enum serves errors, threading and queue
    # image sequences, subprocess, shutil and pathlib the search for the
    # library.
    unneeded = {"typing", "re", "contextlib", "enum", "functools", "threading", "queue", "subprocess", "shutil",
                "pathlib", "dataclasses", "inspect"}
    script = ("import sys; before = set(sys.modules); import velkor; "
              f"velkor.open({str(fixture('grid.heic'))!r}).decode('RGB', threads=1); "
              "print(' '.join(sorted(set(sys.modules) - before)))")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, cwd=tmp_path)
    imported = set(done.stdout.split())
    assert "velkor._photo" in imported
    assert sorted(imported & unneeded) == []


def test_records_are_named_tuples_as_typings():
    import typing

    from velkor import _records

    made = []
    for base in (typing.NamedTuple, _records.NamedTuple):
        class Record(base):  # type: ignore[misc, valid-type]
            """A record."""

            item: int
            name: str = "x"
            frame: typing.Optional[int] = None

            @property
            def double(self) -> int:
                return self.item * 2

        made.append(Record)
    ours, theirs = made[1], made[0]
    assert issubclass(ours, tuple) and ours._fields == theirs._fields == ("item", "name", "frame")
    assert ours._field_defaults == theirs._field_defaults
    assert (ours.__doc__, ours.__qualname__, ours.__module__) == (theirs.__doc__, theirs.__qualname__,
                                                                   theirs.__module__)
    assert ours(3) == theirs(3) == (3, "x", None) and ours(3).double == 6
    assert repr(ours(3, frame=1)) == repr(theirs(3, frame=1))
    assert ours(3)._replace(name="y") == (3, "y", None)
    with pytest.raises(TypeError):
        class Wrong(_records.NamedTuple):
            first: int = 0
            second: int
    # The package's own.
    report = velkor.Report(item=1, width=2, height=3, damaged=False, warnings=())
    assert report.frame is None and report._fields[:5] == ("item", "width", "height", "damaged", "warnings")
