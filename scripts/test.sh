#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in three builds:
# normal (RelWithDebInfo), AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer.
# Any failing test or sanitizer report fails the run. Then compiles everything with
# clang's thread-safety analysis ("safety"; compiled, not run): any warning fails the run.
# Arguments pick some of them: ./scripts/test.sh address thread
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
builds=("${@:-normal address thread safety}")
# shellcheck disable=SC2206
builds=(${builds[*]})

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

status=0
passed=0
failed=()
# Adds what ctest's output in $2 says of build $1 to the totals: its count of passed
# tests, and the name of each failed one.
count_tests() {
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$2" | tail -n 1 || true)
  if [ -z "$line" ]; then
    status=1
    failed+=("$1: ctest gave no result")
    return
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  while IFS= read -r name; do
    [ -n "$name" ] && failed+=("$1: $name")
  done < <(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - //p' "$2")
  # A count without the names (ctest's list missing) still counts.
  local named=0 f
  for f in "${failed[@]}"; do [[ "$f" == "$1: "* ]] && named=$((named + 1)); done
  while [ "$named" -lt "$bad" ]; do failed+=("$1: a test ctest did not name"); named=$((named + 1)); done
}

for b in "${builds[@]}"; do
  case "$b" in
    normal) san="" ;;
    address|thread) san="$b" ;;
    safety) continue ;;  # below
    *) echo "unknown build '$b' (normal, address, thread, safety)" >&2; exit 2 ;;
  esac
  dir="build/test-$b"
  echo "=== build: $b"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINUXFLR_SANITIZE="$san" \
        -DLINUXFLR_BUILD_BENCH=$([ "$b" = normal ] && echo ON || echo OFF) >/dev/null
  if ! cmake --build "$dir" -j "$jobs"; then
    status=1
    failed+=("$b: the build")
    continue
  fi
  echo "=== tests: $b"
  # ThreadSanitizer needs a fixed address layout on kernels with high mmap randomisation.
  runner=()
  if [ "$b" = thread ] && command -v setarch >/dev/null; then runner=(setarch "$(uname -m)" -R); fi
  if ! "${runner[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 2>&1 |
       tee "$dir/ctest.log"; then
    status=1
  fi
  count_tests "$b" "$dir/ctest.log"
done

# The locking rules (GUARDED_BY, REQUIRES, ...) checked by the compiler: the library, the
# tools and the tests compiled with clang and -Wthread-safety. Compiling is the check;
# a warning of any kind fails it.
if [[ " ${builds[*]} " == *" safety "* ]]; then
  echo "=== build: safety (clang -Wthread-safety)"
  dir=build/test-safety
  if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" -DLINUXFLR_SANITIZE= \
        -DLINUXFLR_BUILD_BENCH=OFF >/dev/null &&
     cmake --build "$dir" -j "$jobs" 2>&1 | tee "$dir/build.log" &&
     ! grep -E "warning:|error:" "$dir/build.log"; then
    passed=$((passed + 1))
  else
    status=1
    failed+=("safety: clang -Wthread-safety build")
  fi
fi

# Hosts build against the installed package: install the normal build into a temporary
# prefix, build the example host with CMake (find_package) and with pkg-config, and let
# it restore a small tree.
if [[ " ${builds[*]} " == *" normal "* ]]; then
  echo "=== package: install, example host"
  if ./scripts/check-package.sh build/test-normal; then
    passed=$((passed + 1))
  else
    status=1
    failed+=("package: install, example host")
  fi
fi

# Every failure once more at the very end, where it cannot be missed.
echo "=== summary"
for f in "${failed[@]}"; do echo "FAILED $f"; done
echo "${passed} passed, ${#failed[@]} failed"
exit $status
