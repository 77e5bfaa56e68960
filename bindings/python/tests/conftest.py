"""What the package's tests share: the fixtures make_python_fixtures wrote,
the velkor tool and the C API program to compare with.
  VELKOR_PYTHON_FIXTURES  the fixtures (default: the checkout's build tree's)
  VELKOR_TOOL             the velkor program
  VELKOR_CAPI_DECODE      the C API program (bench/python/capi_decode.c)
  VELKOR_CORPUS           the third-party files, where there are any
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path
from typing import List, Optional, Tuple

CHECKOUT_BUILD = Path(__file__).resolve().parents[3] / "build"
FIXTURES = Path(os.environ.get("VELKOR_PYTHON_FIXTURES",
                               CHECKOUT_BUILD / "bindings" / "python" / "tests" / "fixtures"))
TOOL = os.environ.get("VELKOR_TOOL", str(CHECKOUT_BUILD / "tools" / "velkor" / "velkor"))
CAPI = os.environ.get("VELKOR_CAPI_DECODE", str(CHECKOUT_BUILD / "bindings" / "python" / "tests" /
                                                "python_capi_decode"))


def fixture(name: str) -> Path:
    path = FIXTURES / name
    if not path.is_file():
        raise FileNotFoundError(f"{path}: run make_python_fixtures (ctest runs it) or set VELKOR_PYTHON_FIXTURES")
    return path


def corpus_files(suffix: str = ".heic") -> List[Path]:
    folder = os.environ.get("VELKOR_CORPUS")
    if not folder or not Path(folder).is_dir():
        return []
    return sorted(p for p in Path(folder).iterdir() if p.suffix in (suffix, ".heif"))


def tool(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    """Runs the velkor tool (no sanitizer runtime preloaded: it links it)."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([TOOL, *args], capture_output=True, check=check, env=env)


def tool_decode(source: Path, suffix: str, *args: str, tmp: Path) -> bytes:
    out = tmp / ("tool" + suffix)
    tool("decode", *args, str(source), str(out))
    return out.read_bytes()


def tool_error(source: Path, *args: str, tmp: Path) -> str:
    """The line `velkor decode` prints for what it cannot do, without "velkor: "."""
    done = tool("decode", *args, str(source), str(tmp / "refused.png"), check=False)
    assert done.returncode == 1, done.stderr
    return done.stderr.decode().strip().removeprefix("velkor: ")


def capi_decode(source: Path, mode: str, tmp: Path, item: Optional[int] = None,
                region: Optional[Tuple[int, int, int, int]] = None) -> bytes:
    """The packed rows the C API decodes."""
    out = tmp / "capi.raw"
    args = [CAPI, "--mode", mode.lower(), "--out", str(out)]
    if item is not None:
        args += ["--item", str(item)]
    if region is not None:
        args += ["--region", ",".join(map(str, region))]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(args + [str(source)], check=True, capture_output=True, env=env)
    return out.read_bytes()

