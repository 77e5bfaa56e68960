#!/usr/bin/env bash
# The long fuzzing runs: every libFuzzer harness of a fuzzing build to at
# least RUNS executions (10 million by default), or for SLOW_SECONDS (30
# minutes) for the slow whole-decode harnesses, at most PARALLEL processes
# at a time. A harness may run as several processes (JOBS, "name=count"),
# which share its corpus (libFuzzer reloads it every second) and split its
# executions. Each corpus grows from the harness's seeds under
# BUILD_DIR/fuzz-corpus/ (kept between runs, never committed). Prints each
# harness's executions and fails when any process found a crash, a leak,
# undefined behaviour or a timeout (the input is kept in
# BUILD_DIR/fuzz-long/<harness>/).
#   fuzz/long.sh BUILD_DIR [PARALLEL] [HARNESS...]
set -uo pipefail
build=${1:?build dir}
parallel=${2:-8}
shift $(($# >= 2 ? 2 : $#))
export RUNS=${RUNS:-10000000}
export SLOW_SECONDS=${SLOW_SECONDS:-1800}
# The harnesses that decode whole pictures with libavcodec.
export SLOW=${SLOW:-"fuzz_heif_decode fuzz_grid_ff"}
JOBS=${JOBS:-"fuzz_grid=4 fuzz_grid_ff=3 fuzz_heif_decode=2 fuzz_heif_reader=3 fuzz_heif_info=4
  fuzz_image_writers=10 fuzz_h264_typing=6 fuzz_scan_kernels=3 fuzz_h264_sps_pps=2 fuzz_hevc_params=2
  fuzz_framing=2 fuzz_hvcc_record=2 fuzz_avcc_record=2"}
export seeds=$build/fuzz-seeds corpora=$build/fuzz-corpus work=$build/fuzz-long
mkdir -p "$corpora" "$work"

if [ $# -gt 0 ]; then
  harnesses=()
  for name in "$@"; do harnesses+=("$(find "$build/fuzz" -type f -name "$name" -perm -u+x)"); done
else
  mapfile -t harnesses < <(find "$build/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
fi

jobs_of() {
  local name=$1 entry
  for entry in $JOBS; do
    if [ "${entry%%=*}" = "$name" ]; then echo "${entry#*=}"; return; fi
  done
  echo 1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local exe=$1 job=$2 jobs=$3 name
  name=$(basename "$exe")
  mkdir -p "$corpora/$name" "$work/$name"
  local dirs=("$corpora/$name") limit=(-runs=$(((RUNS + jobs - 1) / jobs)))
  [ -d "$seeds/$name" ] && dirs+=("$seeds/$name")
  case " $SLOW " in *" $name "*) limit=(-max_total_time="$SLOW_SECONDS") ;; esac
  local log="$work/$name/log.$job" start=$SECONDS
  if "$exe" "${limit[@]}" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
       -artifact_prefix="$work/$name/" "${dirs[@]}" >"$log" 2>&1; then
    echo "done  $name job $job in $((SECONDS - start)) s"
  else
    echo "FAIL  $name job $job after $((SECONDS - start)) s (log: $log)"
    grep -E 'ERROR|finding|SUMMARY' "$log" | head -n 5
    return 1
  fi
}
export -f run_one

for exe in "${harnesses[@]}"; do rm -f "$work/$(basename "$exe")"/log.*; done
for exe in "${harnesses[@]}"; do
  n=$(jobs_of "$(basename "$exe")")
  for ((j = 0; j < n; ++j)); do echo "$exe $j $n"; done
done | xargs -P "$parallel" -L 1 bash -c 'run_one "$@"' _
status=$?

echo
for exe in "${harnesses[@]}"; do
  name=$(basename "$exe")
  total=0
  for log in "$work/$name"/log.*; do
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    total=$((total + ${runs:-0}))
  done
  echo "$name: $total executions, corpus $(ls "$corpora/$name" | wc -l) inputs"
done
exit $status
