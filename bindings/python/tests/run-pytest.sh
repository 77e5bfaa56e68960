#!/usr/bin/env bash
# Runs the package's pytest suite (or the named test files) in the virtual
# environment that install-package.sh made in WORK:
#   run-pytest.sh WORK [TEST...]
set -euo pipefail
work=$(cd "$1" && pwd)
shift
export VELKOR_PYTHON_VENV="$work/venv"
VELKOR_PYTHON_EXPECT_LIBRARY=$(cat "$work/expected-library")
export VELKOR_PYTHON_EXPECT_LIBRARY
cd "$work"
# The sanitized library needs its runtime loaded before the interpreter's
# own libraries; the interpreter is not built for LeakSanitizer.
if [ -n "${VELKOR_PYTHON_PRELOAD:-}" ]; then
  export LD_PRELOAD=$VELKOR_PYTHON_PRELOAD ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:abort_on_error=1
fi
exec "$work/venv/bin/python" -m pytest -p no:cacheprovider -q "$@"
