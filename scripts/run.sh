#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINUXFLR_BUILD_TESTS=OFF -DLINUXFLR_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
./build/release/tools/flr_demo "$@"
