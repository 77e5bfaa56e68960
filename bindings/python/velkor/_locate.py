"""Where the Velkor photo library is: used at install time (setup.py records
the answer in velkor/_config.py) and at import time.

The places, in order:
  1. VELKOR_PHOTO_LIBRARY: the library file itself;
  2. VELKOR_BUILD_DIR: a Velkor build tree (its photo/libvelkor_photo.so.0);
  3. the build tree of the checkout this package sits in (bindings/python
     inside a Velkor checkout, built in build/);
  4. pkg-config velkor-photo (an installed Velkor; PKG_CONFIG_PATH names
     PREFIX/lib/pkgconfig for one under PREFIX).
VELKOR_FROM=pkg-config skips 2 and 3, VELKOR_FROM=build-tree skips 4, as for
the npm package.
"""

from __future__ import annotations

import os
from pathlib import Path

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional, Tuple

SONAME = "libvelkor_photo.so.0"


class NotFound(Exception):
    """No Velkor photo library where it was looked for."""


def _library_in(directory: Path) -> Optional[Path]:
    candidate = directory / SONAME
    return candidate if candidate.is_file() else None


def _pkg_config_libdir() -> Optional[Path]:
    import shutil
    import subprocess

    program = shutil.which("pkg-config")
    if program is None:
        return None
    try:
        done = subprocess.run([program, "--variable=libdir", "velkor-photo"], capture_output=True,
                              text=True, timeout=30, check=False)
    except OSError:
        return None
    libdir = done.stdout.strip()
    return Path(libdir) if done.returncode == 0 and libdir else None


def locate(checkout: Optional[Path]) -> Tuple[Path, str]:
    """The library and how it was found. `checkout` is the root of the Velkor
    checkout this package's source sits in, or None."""
    tried: List[str] = []
    named = os.environ.get("VELKOR_PHOTO_LIBRARY")
    if named:
        path = Path(named)
        if not path.is_file():
            raise NotFound(f"VELKOR_PHOTO_LIBRARY names {named}, which is not a file")
        return path.absolute(), "VELKOR_PHOTO_LIBRARY"
    source = os.environ.get("VELKOR_FROM", "")
    if source not in ("", "pkg-config", "build-tree"):
        raise NotFound(f"VELKOR_FROM is {source!r}: it takes pkg-config or build-tree")
    if source != "pkg-config":
        build_dir = os.environ.get("VELKOR_BUILD_DIR")
        if build_dir:
            found = _library_in(Path(build_dir) / "photo")
            if found is None:
                raise NotFound(f"VELKOR_BUILD_DIR is {build_dir}, which has no photo/{SONAME}: build it first")
            return found.absolute(), "the build tree " + build_dir
        if checkout is not None:
            found = _library_in(checkout / "build" / "photo")
            if found is not None:
                return found.absolute(), "the checkout's build tree " + str(checkout / "build")
            tried.append(f"the checkout's build tree ({checkout / 'build'})")
    if source != "build-tree":
        libdir = _pkg_config_libdir()
        if libdir is not None:
            found = _library_in(libdir)
            if found is not None:
                return found.absolute(), "pkg-config velkor-photo"
            tried.append(f"pkg-config velkor-photo (libdir {libdir} has no {SONAME})")
        else:
            tried.append("pkg-config velkor-photo (not found: set PKG_CONFIG_PATH to PREFIX/lib/pkgconfig)")
    raise NotFound("The Velkor photo library was not found. Looked in: " + "; ".join(tried or ["nowhere"]) +
                   ". Set VELKOR_PHOTO_LIBRARY to the library, VELKOR_BUILD_DIR to a Velkor build tree, "
                   "or PKG_CONFIG_PATH to an installed Velkor's lib/pkgconfig.")


def checkout_of(package_source: Path) -> Optional[Path]:
    """The Velkor checkout that holds bindings/python at `package_source`."""
    root = package_source.resolve().parent.parent
    if (root / "photo" / "include" / "velkor" / "photo.h").is_file():
        return root
    return None
