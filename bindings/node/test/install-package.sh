#!/usr/bin/env bash
# Packs the npm package and installs the tarball into an empty project, as
# a user would, building the addon against Velkor:
#   install-package.sh WORK BUILD_DIR prefix [PACKAGE...]
#       an install of BUILD_DIR into WORK/prefix, found by pkg-config
#   install-package.sh WORK BUILD_DIR tree [PACKAGE...]
#       the build tree BUILD_DIR
# The project is WORK/project, with the other npm packages named (those
# the tests or the benchmark use).
set -euo pipefail
work=$1 build=$(cd "$2" && pwd) from=$3
shift 3
package=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$work"
mkdir -p "$work/project"
work=$(cd "$work" && pwd)
tarball=$(cd "$work" && npm pack --silent "$package" | tail -n 1)
unset VELKOR_BUILD_DIR VELKOR_FROM
case "$from" in
  prefix)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name velkor-photo.pc | head -n 1)")"
    export PKG_CONFIG_PATH VELKOR_FROM=pkg-config ;;
  tree) export VELKOR_BUILD_DIR="$build" VELKOR_FROM=build-tree ;;
  *) echo "install-package.sh: prefix or tree, not $from" >&2; exit 2 ;;
esac
cd "$work/project"
echo '{ "name": "velkor-user", "private": true }' > package.json
export VELKOR_NODE_WERROR=1
npm install --no-audit --no-fund --foreground-scripts "$work/$tarball" "$@"
# A sanitized Velkor needs the AddressSanitizer runtime loaded before node's own libraries.
preload=""
if [ "${VELKOR_NODE_SANITIZE:-0}" = 1 ]; then preload=$(${CXX:-c++} -print-file-name=libasan.so); fi
LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 node -e "const v = require('velkor'); console.log('velkor ' + v.version + ' loaded from ' + require.resolve('velkor'))"
