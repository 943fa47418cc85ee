#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in three builds:
# normal (RelWithDebInfo), AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer.
# Any failing test or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
builds=("${@:-normal address thread}")
# shellcheck disable=SC2206
builds=(${builds[*]})

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

status=0
for b in "${builds[@]}"; do
  case "$b" in
    normal) san="" ;;
    address|thread) san="$b" ;;
    *) echo "unknown build '$b' (normal, address, thread)" >&2; exit 2 ;;
  esac
  dir="build/test-$b"
  echo "=== build: $b"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINUXFLR_SANITIZE="$san" \
        -DLINUXFLR_BUILD_BENCH=$([ "$b" = normal ] && echo ON || echo OFF) >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== tests: $b"
  # ThreadSanitizer needs a fixed address layout on kernels with high mmap randomisation.
  runner=()
  if [ "$b" = thread ] && command -v setarch >/dev/null; then runner=(setarch "$(uname -m)" -R); fi
  if ! "${runner[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600; then
    status=1
  fi
done

# Hosts build against the installed package: install the normal build into a temporary
# prefix, build the example host with CMake (find_package) and with pkg-config, and let
# it restore a small tree.
if [[ " ${builds[*]} " == *" normal "* ]]; then
  echo "=== package: install, example host"
  if ! ./scripts/check-package.sh build/test-normal; then
    status=1
  fi
fi
exit $status
