#!/bin/sh
# bench_tool --extra contestant: velkor_png_proto with heif-convert's chroma upsampling.
exec "$(dirname "$0")/velkor_png_proto" --chroma nearest "$@"
