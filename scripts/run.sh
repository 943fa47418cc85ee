#!/usr/bin/env bash
# The main job: installs what is missing, builds, and restores a sample tree (made here
# from /usr/share/doc) into a temporary folder with the progress bar and the summary,
# first with the guest side in the same process, then over a second process speaking
# on stdin/stdout as `ssh host linuxflr agent --stdio` would.
#   scripts/run.sh [SAMPLE_SOURCE]      (JOBS=n limits the parallel build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINUXFLR_BUILD_TESTS=OFF -DLINUXFLR_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}"
flr=$PWD/build/release/tools/linuxflr

work=$(mktemp -d /tmp/linuxflr-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
sample=${1:-/usr/share/doc}

echo "=== sample tree: $work/backup/sample (from $sample)"
mkdir -p "$work/backup" "$work/restore-local" "$work/restore-stdio"
cp -a "$sample" "$work/backup/sample"
# Something for the metadata: an ACL, an extended attribute, a link and odd times.
setfacl -m u:nobody:r "$work/backup/sample" 2>/dev/null || true
setfattr -n user.linuxflr -v demo "$work/backup/sample" 2>/dev/null || true
ln -s ../sample "$work/backup/sample/up-link"
touch -d '2001-02-03 04:05:06.123456789' "$work/backup/sample"
echo "    $(find "$work/backup/sample" | wc -l) items, $(du -sh "$work/backup/sample" | cut -f1)"

echo "=== restore, guest side in this process"
"$flr" restore "$work/backup/sample" "$work/restore-local"
diff -r --no-dereference "$work/backup/sample" "$work/restore-local/sample" && echo "    contents equal"

echo "=== restore over stdin/stdout of a second process (as over ssh)"
"$flr" restore --remote "$flr agent --stdio" "$work/backup/sample" "$work/restore-stdio"
diff -r --no-dereference "$work/backup/sample" "$work/restore-stdio/sample" && echo "    contents equal"
stat -c '    times of the restored root: %y' "$work/restore-stdio/sample"
getfacl -cp "$work/restore-stdio/sample" 2>/dev/null | sed 's/^/    acl: /' | grep nobody || true
