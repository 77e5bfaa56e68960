#!/usr/bin/env bash
# The main job on a built tree: make the default grid image (1280x720 from
# 256x256 x265-encoded tiles, so the bottom row of tiles overhangs the
# picture), decode it with velkor to PNG and print its description.
#   tools/demo.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake --build "$BUILD" --target velkor make_grid_heif
VELKOR="$BUILD/tools/velkor/velkor"
"$BUILD/tools/velkor/tests/make_grid_heif" "$BUILD/default.heic" --size 1280x720 --tile 256x256
"$VELKOR" info "$BUILD/default.heic"
"$VELKOR" decode "$BUILD/default.heic" "$BUILD/default.png"
echo "Decoded $BUILD/default.heic to $BUILD/default.png"
