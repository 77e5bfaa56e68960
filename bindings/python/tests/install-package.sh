#!/usr/bin/env bash
# Installs the Python package as a user would: a virtual environment of
# Debian's python3 with the system's site packages, and pip offline without
# build isolation, against Velkor:
#   install-package.sh WORK BUILD_DIR prefix
#       an install of BUILD_DIR into WORK/prefix, found by pkg-config
#   install-package.sh WORK BUILD_DIR tree
#       the build tree BUILD_DIR (VELKOR_BUILD_DIR)
# The environment is WORK/venv. The package is installed from a copy of its
# folder (WORK/src), so that setuptools' build/ and egg-info/ stay out of
# the checkout; WORK/expected-library names the library it must load.
set -euo pipefail
work=$1 build=$(cd "$2" && pwd) from=$3
package=$(cd "$(dirname "$0")/.." && pwd)
python=${VELKOR_PYTHON:-/usr/bin/python3}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cp -r "$package" "$work/src"
rm -rf "$work/src/build" "$work/src/"*.egg-info "$work/src/velkor/_config.py"
unset VELKOR_BUILD_DIR VELKOR_FROM VELKOR_PHOTO_LIBRARY
case "$from" in
  prefix)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name velkor-photo.pc | head -n 1)")"
    export PKG_CONFIG_PATH VELKOR_FROM=pkg-config
    expected=$(find "$work/prefix" -name libvelkor_photo.so.0 | head -n 1) ;;
  tree)
    export VELKOR_BUILD_DIR="$build" VELKOR_FROM=build-tree
    expected="$build/photo/libvelkor_photo.so.0" ;;
  *) echo "install-package.sh: prefix or tree, not $from" >&2; exit 2 ;;
esac
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --no-index --no-build-isolation --disable-pip-version-check \
  --no-input "$work/src"
readlink -f "$expected" > "$work/expected-library"
# Imported from elsewhere than the package's folder, as a user's program does.
cd "$work"
LD_PRELOAD=${VELKOR_PYTHON_PRELOAD:-} ASAN_OPTIONS=detect_leaks=0 "$work/venv/bin/python" -c \
  "import velkor; print('velkor', velkor.__version__, 'from', velkor.__file__, 'on', velkor.library_path)"
