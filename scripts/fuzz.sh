#!/usr/bin/env bash
# Fuzzes every target of fuzz/ at once for SECONDS each (default 600): installs clang with
# libFuzzer (scripts/install-deps.sh fuzz), builds build/fuzz with -DLINUXFLR_FUZZ=ON
# (ASan+UBSan) and runs each target in build/fuzz-run/<target>/ on a copy of its
# checked-in corpus, which grows there. A crash leaves crash-*/leak-*/timeout-* files
# there and fails the run; add a fixed one to fuzz/corpus/<target>/ so that the
# replay tests keep it fixed. One line per target at the end: runs, coverage, speed.
#   FUZZ_TARGETS="guest_commands data_block"  only these targets
#   FUZZ_WORKERS=2                            processes per target (default 1)
#   JOBS=4                                    build parallelism
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh fuzz

seconds=${1:-600}
jobs=${JOBS:-4}
workers=${FUZZ_WORKERS:-1}
build=build/fuzz
run=build/fuzz-run

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DLINUXFLR_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs"

# shellcheck disable=SC2206
targets=(${FUZZ_TARGETS:-$(ls fuzz/corpus)})
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
root=$(pwd)
pids=()
for t in "${targets[@]}"; do
  dir="$run/$t"
  mkdir -p "$dir/corpus"
  cp -n "fuzz/corpus/$t/"* "$dir/corpus/" 2>/dev/null || true
  for ((w = 0; w < workers; w++)); do
    # Every worker grows the same corpus folder; the checked-in one is only read.
    (cd "$dir" && exec "$root/$build/fuzz/linuxflr_fuzz_$t" -max_total_time="$seconds" -max_len=65536 \
        -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=./ \
        corpus "$root/fuzz/corpus/$t" >"fuzz-$w.log" 2>&1) &
    pids+=($!)
  done
done
echo "fuzzing ${targets[*]} for ${seconds}s (${workers} process(es) each), logs in $run/<target>/"

status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for t in "${targets[@]}"; do
  dir="$run/$t"
  for log in "$dir"/fuzz-*.log; do
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+|exec/s: [0-9]+' | tr '\n' ' ')
    echo "$t ($(basename "$log" .log)): runs ${runs:-?} ${last}"
  done
  if compgen -G "$dir/crash-*" >/dev/null || compgen -G "$dir/leak-*" >/dev/null || compgen -G "$dir/timeout-*" >/dev/null; then
    echo "$t: FOUND: $(cd "$dir" && ls crash-* leak-* timeout-* 2>/dev/null | tr '\n' ' ')"
    status=1
  fi
done
exit $status
