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
