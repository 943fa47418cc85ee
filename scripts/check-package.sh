#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, builds examples/ against the installed
# package (CMake package and pkg-config file) and runs the example host on a small tree.
#   scripts/check-package.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-package.sh BUILD_DIR}

work=$(mktemp -d /tmp/linuxflr-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
# The installed tool finds the installed library by itself.
"$prefix/bin/linuxflr" --help >/dev/null

cmake -S examples -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/example" -j "$(nproc)" >/dev/null

libdir=$(dirname "$(find "$prefix" -name liblinuxflr.so -print -quit)")
PKG_CONFIG_PATH="$libdir/pkgconfig" \
  g++ -std=c++20 -Wall -Wextra -Wpedantic -o "$work/embed_restore_pc" examples/embed_restore.cpp \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs linuxflr)

mkdir -p "$work/src/tree/sub" "$work/dest"
printf 'hello\n' >"$work/src/tree/a.txt"
head -c 3000000 /dev/urandom >"$work/src/tree/sub/big.bin"
ln -s a.txt "$work/src/tree/link"

for host in "$work/example/embed_restore" "$work/embed_restore_pc"; do
  rm -rf "$work/dest/tree"
  LD_LIBRARY_PATH="$libdir" timeout 120 "$host" "$work/src/tree" "$work/dest"
  diff -r --no-dereference "$work/src/tree" "$work/dest/tree"
done
echo "package: ok (installed, example host built with find_package and pkg-config, restore compared)"
