#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzzing build for a short time on its
# seed corpus (when the build made one), several at a time, and fails when
# any harness finds a crash, a leak, undefined behaviour or a timeout.
# FUZZ_JOBS harnesses run at a time (default: one per processor).
#   fuzz/smoke.sh BUILD_DIR [SECONDS_EACH]
set -uo pipefail
build=${1:?build dir}
seconds=${2:-20}
seeds=$build/fuzz-seeds
work=$build/fuzz-smoke
rm -rf "$work"
mkdir -p "$work"

mapfile -t harnesses < <(find "$build/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "fuzz smoke: no harness in $build/fuzz" >&2
  exit 1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local exe=$1 seconds=$2 seeds=$3 work=$4
  local name
  name=$(basename "$exe")
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  local dirs=("$work/$name/corpus")
  [ -d "$seeds/$name" ] && dirs+=("$seeds/$name")
  if "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
       -artifact_prefix="$work/$name/artifacts/" "${dirs[@]}" >"$work/$name/log" 2>&1; then
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$')
    echo "ok    $name: ${runs:-?} executions in ${seconds}s"
  else
    echo "FAIL  $name (log: $work/$name/log)"
    tail -n 40 "$work/$name/log"
    return 1
  fi
}
export -f run_one

jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
printf '%s\n' "${harnesses[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$seeds" "$work"
