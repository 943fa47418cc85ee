#!/usr/bin/env bash
# Installs the Debian packages needed to build and test linuxflr (clang among them, for
# the thread-safety build of scripts/test.sh).
# With the argument "fuzz" it also installs what the fuzz targets need (libFuzzer and
# clang's sanitizer runtimes, llvm-symbolizer for readable reports).
# As root it runs apt-get; otherwise it prints the command to run and stops.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  liblz4-dev libssl-dev libacl1-dev nlohmann-json3-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  acl attr
  time pv
  rsync util-linux
  xfsprogs e2fsprogs
  clang-14
)
if [ "${1:-}" = fuzz ]; then
  PACKAGES+=(libclang-rt-14-dev llvm-14)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "linuxflr: missing packages: ${missing[*]}" >&2
  echo "Run as root:  $cmd" >&2
  exit 1
fi
sh -c "$cmd"
