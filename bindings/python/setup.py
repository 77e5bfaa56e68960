"""Installs the velkor package, recording where the Velkor photo library is
(velkor/_locate.py says where it looks) in velkor/_config.py."""

import importlib.util
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent


def _locate_module():
    spec = importlib.util.spec_from_file_location("_velkor_locate", HERE / "velkor" / "_locate.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class BuildPy(build_py):
    def run(self):
        super().run()
        locate = _locate_module()
        try:
            library, how = locate.locate(locate.checkout_of(HERE))
        except locate.NotFound as not_found:
            raise SystemExit("velkor: " + str(not_found)) from None
        print(f"velkor: the photo library {library} ({how})")
        config = Path(self.build_lib) / "velkor" / "_config.py"
        config.write_text("# Written at install: the Velkor photo library this package was installed for.\n"
                          f"LIBRARY = {str(library)!r}\n")


setup(cmdclass={"build_py": BuildPy})
