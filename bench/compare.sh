#!/usr/bin/env bash
# Times linuxflr restores against "tar | tar; sync" and "cp -a; sync" on the same trees.
#
#   bench/compare.sh [-n RUNS] [-t TOOL] [-w WORKDIR] [-s SIDES] [TREE...]
#
# Without TREE it generates, under a temporary folder:
#   one  one 6-byte file
#   A    1 GiB in 8 files, half text, half random
#   B    20,000 files of 1-16 KiB in 1,000 folders, with 1,000 symbolic links
# Each TREE given is restored as it is instead (a folder or a file).
#
# Sides, run in turn for every round (default: all):
#   flr     linuxflr restore in one process (the tool's defaults)
#   remote  linuxflr restore --remote 'linuxflr agent --stdio'
#   tar     tar -cf - | tar -xf -; sync
#   cp      cp -a; sync
# Every run writes into an empty folder on the same file system as WORKDIR; the
# removal of the previous copy and a sync happen before the clock starts.
#
# Prints per case and side the medians of wall time, CPU time (user + system) and peak
# memory (largest resident set); for "remote" also per side: the appliance (the tool)
# and the guest (the agent). Then the ratios of the medians against tar.
# Needs GNU time (/usr/bin/time, Debian package "time").
set -euo pipefail

RUNS=3
TOOL=""
WORK=""
SIDES="flr remote tar cp"
while getopts "n:t:w:s:h" opt; do
    case $opt in
        n) RUNS=$OPTARG ;;
        t) TOOL=$OPTARG ;;
        w) WORK=$OPTARG ;;
        s) SIDES=$OPTARG ;;
        h) sed -n '2,24p' "$0"; exit 0 ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))

here=$(cd "$(dirname "$0")/.." && pwd)
TOOL=${TOOL:-$here/build/release/tools/linuxflr}
TOOL=$(readlink -f "$TOOL")
[ -x "$TOOL" ] || { echo "compare.sh: no tool at $TOOL (build the release first)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "compare.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }

if [ -z "$WORK" ]; then
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/flr-compare.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"
DEST=$WORK/dest
MEAS=$WORK/meas
mkdir -p "$MEAS"

# ---- trees

gen_one() {
    mkdir -p "$1"
    printf 'hello\n' >"$1/small.txt"
    echo "$1/small.txt"
}

gen_a() {
    local dir=$1/A
    mkdir -p "$dir"
    # Text: the system's C headers over and over, cut to 128 MiB per file.
    local text=$1/text.seed
    find /usr/include -name '*.h' -type f -print0 2>/dev/null | head -z -n 4000 | xargs -0 cat >"$text" 2>/dev/null || true
    [ -s "$text" ] || seq 1 2000000 >"$text"
    local i
    for i in 0 1 2 3; do
        : >"$dir/text$i.txt"
        while [ "$(stat -c %s "$dir/text$i.txt")" -lt $((128 << 20)) ]; do cat "$text" >>"$dir/text$i.txt"; done
        truncate -s $((128 << 20)) "$dir/text$i.txt"
    done
    rm -f "$text"
    for i in 0 1 2 3; do head -c $((128 << 20)) /dev/urandom >"$dir/random$i.bin"; done
    echo "$dir"
}

gen_b() {
    local dir=$1/B
    mkdir -p "$dir"
    # 1,000 folders: 40 top folders with 24 below each, plus the 40 themselves.
    (cd "$dir" && for t in $(seq 0 39); do for s in $(seq 0 23); do echo "d$t/s$s"; done; done | xargs mkdir -p)
    head -c 65536 /dev/urandom | base64 -w 0 >"$1/pool"
    # 20,000 files of 1-16 KiB spread over the 1,000 folders.
    (cd "$dir" && awk -v seed=42 'BEGIN { srand(seed); getline pool < ARGV[1]; n = length(pool);
        for (i = 0; i < 20000; i++) {
            f = i % 1000; t = int(f / 25); s = f % 25;
            d = (s == 24) ? ("d" t) : ("d" t "/s" s);
            size = 1024 + int(rand() * 15361);
            off = 1 + int(rand() * (n - size));
            name = d "/f" i ".dat";
            printf "%s", substr(pool, off, size) > name; close(name);
        } exit }' "$1/pool")
    rm -f "$1/pool"
    # 1,000 symbolic links, each to a file next to it.
    (cd "$dir" && for i in $(seq 0 999); do
        f=$((i % 1000)); t=$((f / 25)); s=$((f % 25))
        if [ $s -eq 24 ]; then d=d$t; else d=d$t/s$s; fi
        echo "f$i.dat $d/l$i"
    done | xargs -n 2 -P 4 ln -s)
    echo "$dir"
}

# ---- measuring

# Median of the numbers on stdin.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Sleeps without a fork.
exec {sleepfd}<> <(:)
nap() { read -r -t "$1" -u "$sleepfd" _ || true; }

# Highest VmHWM (KiB) of the process `pid`, polled until it ends.
poll_hwm() {
    local pid=$1 hwm=0 k v _
    while [ -e "/proc/$pid/status" ]; do
        while read -r k v _; do
            [ "$k" = "VmHWM:" ] && { [ "$v" -gt "$hwm" ] && hwm=$v; break; }
        done <"/proc/$pid/status" 2>/dev/null || true
        nap 0.01
    done
    echo "$hwm"
}

FMT='%e %U %S %M %x'

# run_side SIDE SRC OUTFILE: one run; appends "wall cpu peakKiB [appCpu appPeak guestCpu guestPeak]" to OUTFILE.
run_side() {
    local side=$1 src=$2 out=$3
    local name parent t=$MEAS/time g=$MEAS/guest
    name=$(basename "$src")
    parent=$(dirname "$src")
    rm -rf "$DEST"
    mkdir -p "$DEST"
    sync
    rm -f "$t" "$g"
    local t0=$EPOCHREALTIME
    case $side in
        flr)
            /usr/bin/time -f "$FMT" -o "$t" "$TOOL" restore -q "$src" "$DEST" >/dev/null 2>"$MEAS/log" || true
            ;;
        remote)
            /usr/bin/time -f "$FMT" -o "$t" "$TOOL" restore -q \
                --remote "/usr/bin/time -f '$FMT' -o '$g' '$TOOL' agent -q --stdio" \
                "$src" "$DEST" >/dev/null 2>"$MEAS/log" &
            local tpid=$! child="" i
            for i in $(seq 1 200); do
                child=$(cat "/proc/$tpid/task/$tpid/children" 2>/dev/null || true)
                [ -n "$child" ] && break
                nap 0.005
            done
            local hwm=0
            [ -n "$child" ] && hwm=$(poll_hwm ${child%% *})
            wait "$tpid" || true
            echo "$hwm" >"$MEAS/apphwm"
            ;;
        tar)
            /usr/bin/time -f "$FMT" -o "$t" sh -c 'tar -C "$1" -cf - "$2" | tar -C "$3" -xf - && sync' \
                sh "$parent" "$name" "$DEST" >/dev/null 2>"$MEAS/log" || true
            ;;
        cp)
            /usr/bin/time -f "$FMT" -o "$t" sh -c 'cp -a "$1" "$2/" && sync' sh "$src" "$DEST" \
                >/dev/null 2>"$MEAS/log" || true
            ;;
    esac
    local t1=$EPOCHREALTIME
    local wall user sys peak status
    read -r wall user sys peak status < <(tail -n 1 "$t")
    # GNU time rounds to 10 ms: the wall time is taken here instead.
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    if [ "$status" != 0 ]; then
        echo "compare.sh: $side failed (exit $status):" >&2
        tail -n 5 "$MEAS/log" >&2
    fi
    # The copy must be whole: same number of items as the source.
    local want got
    want=$(find "$src" | wc -l)
    got=$(find "$DEST/$name" 2>/dev/null | wc -l)
    [ "$want" = "$got" ] || echo "compare.sh: $side copied $got of $want items" >&2
    local cpu
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
    if [ "$side" = remote ]; then
        local gw gu gs gpeak gst appHwm
        read -r gw gu gs gpeak gst < <(tail -n 1 "$g" 2>/dev/null || echo "0 0 0 0 0")
        appHwm=$(cat "$MEAS/apphwm")
        local gcpu acpu
        gcpu=$(awk -v u="$gu" -v s="$gs" 'BEGIN { print u + s }')
        acpu=$(awk -v c="$cpu" -v g="$gcpu" 'BEGIN { print c - g }')
        echo "$wall $cpu $peak $acpu $appHwm $gcpu $gpeak" >>"$out"
    else
        echo "$wall $cpu $peak" >>"$out"
    fi
}

col() { awk -v c="$2" '{ print $c }' "$1" | median; }

report_case() {
    local case=$1
    printf '\n== %s (%s runs, medians)\n' "$case" "$RUNS"
    printf '%-8s %9s %9s %10s   %s\n' side wall_s cpu_s peak_MiB "per side (remote): appliance cpu_s/MiB, guest cpu_s/MiB"
    local side f tarWall=""
    [ -s "$MEAS/$case.tar" ] && tarWall=$(col "$MEAS/$case.tar" 1)
    for side in $SIDES; do
        f=$MEAS/$case.$side
        [ -s "$f" ] || continue
        local wall cpu peak extra=""
        wall=$(col "$f" 1)
        cpu=$(col "$f" 2)
        peak=$(awk -v k="$(col "$f" 3)" 'BEGIN { printf "%.1f", k / 1024 }')
        if [ "$side" = remote ]; then
            extra=$(printf 'appliance %.2f s / %.1f MiB, guest %.2f s / %.1f MiB' "$(col "$f" 4)" \
                "$(awk -v k="$(col "$f" 5)" 'BEGIN { print k / 1024 }')" "$(col "$f" 6)" \
                "$(awk -v k="$(col "$f" 7)" 'BEGIN { print k / 1024 }')")
        fi
        local ratio=""
        [ -n "$tarWall" ] && ratio=$(awk -v a="$wall" -v b="$tarWall" 'BEGIN { if (b > 0) printf "%.2fx tar", a / b }')
        printf '%-8s %9.4f %9.3f %10s   %-10s %s\n' "$side" "$wall" "$cpu" "$peak" "$ratio" "$extra"
    done
}

# ---- main

declare -a CASES=()
declare -A SRC=()
if [ $# -eq 0 ]; then
    # A WORKDIR given with -w keeps its generated trees for later calls.
    if [ ! -e "$WORK/src/.done" ]; then
        echo "generating trees under $WORK/src ..." >&2
        rm -rf "$WORK/src"
        mkdir -p "$WORK/src/one"
        gen_one "$WORK/src/one" >/dev/null
        gen_a "$WORK/src" >/dev/null
        gen_b "$WORK/src" >/dev/null
        touch "$WORK/src/.done"
    fi
    SRC[one]=$WORK/src/one/small.txt
    SRC[A]=$WORK/src/A
    SRC[B]=$WORK/src/B
    CASES=(one A B)
else
    for tree in "$@"; do
        tree=$(readlink -f "$tree")
        [ -e "$tree" ] || { echo "compare.sh: no such tree: $tree" >&2; exit 2; }
        CASES+=("$(basename "$tree")")
        SRC[$(basename "$tree")]=$tree
    done
fi
sync

echo "tool: $TOOL; cores: $(nproc); work: $WORK"
for case in "${CASES[@]}"; do
    echo "case $case: $(find "${SRC[$case]}" | wc -l) items, $(du -sh --apparent-size "${SRC[$case]}" | cut -f1)" >&2
    for run in $(seq 1 "$RUNS"); do
        for side in $SIDES; do
            run_side "$side" "${SRC[$case]}" "$MEAS/$case.$side"
        done
    done
    report_case "$case"
done
rm -rf "$DEST"
