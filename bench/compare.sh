#!/usr/bin/env bash
# Times linuxflr restores against "tar | tar; sync", "cp -a; sync" and "rsync -aAXH; sync"
# on the same trees; second runs with --update against rsync's second run; a changed big
# file sent as its changed blocks through a limited pipe against rsync --inplace.
#
#   bench/compare.sh [-n RUNS] [-m RUNS] [-c CORES] [-k CASES] [-t TOOL] [-b TOOL]
#                    [-w WORKDIR] [-s SIDES] [-d SIDES] [-L RATE] [-V] [TREE...]
#
#   -n RUNS    rounds per case (default 3)
#   -m RUNS    rounds for the big cases C, W and any TREE of more than 50,000 items
#              (default: as -n)
#   -c CORES   (or --cores CORES) pins every process to CORES with taskset: a count N
#              (the processors 0 to N-1) or a list as taskset -c takes it ("4-7")
#   -k CASES   the generated cases to run (default "one A B"), among:
#   one  one 6-byte file
#   A    1 GiB in 8 files, half text, half random
#   B    20,000 files of 1-16 KiB in 1,000 folders, with 1,000 symbolic links
#   C    the same ten times: 200,000 files in 10,000 folders, 10,000 symbolic links
#   W    one folder of 300,000 files of 1-4 KiB
#   S    4 sparse files of 4 GiB, each with 64 MiB of data in 64 extents of 1 MiB
#   D    one file of 4 GiB of random bytes, and the target's older version of it in
#        which 1% of the 1 MiB blocks differ (41, spread over the file); run with the
#        sides of -d instead of those of -s
# Each TREE given is restored as it is instead (a folder or a file).
#   -b TOOL    a second linuxflr (an older build, say), run as the sides flr0 and remote0
#              in the same rounds, so that before and after meet under the same load
#
# Sides, run in turn for every round (default: all):
#   flr     linuxflr restore in one process (the tool's defaults)
#   remote  linuxflr restore --remote 'linuxflr agent --stdio'
#   tar     tar -cf - | tar -xf -; sync
#   cp      cp -a; sync
#   rsync   rsync -aAXH; sync
#   flr0, remote0  flr and remote with the TOOL of -b (added to SIDES by -b)
#   flr-u, remote-u, rsync-u  the second run: flr, remote or rsync once (not timed), a
#           sync, then the same again into the copy it made, linuxflr with --update;
#           rsync-u is the anchor of the other two
# Every run writes into an empty folder on the same file system as WORKDIR; the
# removal of the previous copy and a sync happen before the clock starts.
#   -V         checks each copy with rsync -naAXHc -i --numeric-ids (not timed): it
#              must find nothing to change
#
# Sides of case D (-d, default all), each onto a target that holds the older version,
# every byte toward the agent through "pv -L RATE" (-L, default 100M):
#   delta   linuxflr restore -u --overwrite --remote: the changed blocks only
#   whole   the same with --no-delta: the whole file
#   rsync-inplace  rsync -aAXH --inplace through a remote shell behind the same pipe
#   slice   linuxflr restore --remote of a file as big as the changed blocks (41 MiB)
#           into an empty folder: the time of sending 1% of the file, the anchor
#
# Prints per case and side the medians of wall time, CPU time (user + system of every
# process of the side, the waited-for children included) and peak memory (largest
# resident set of one process); for "remote" also per process: the appliance (the tool)
# and the guest (the agent). Then the ratios of the medians: wall time against tar and
# against the faster of tar and cp, CPU time against tar.
# Needs GNU time (/usr/bin/time, Debian package "time") and, for -c, taskset
# (util-linux).
set -euo pipefail

RUNS=3
BIGRUNS=""
CORES=""
GENCASES="one A B"
TOOL=""
WORK=""
SIDES="flr remote tar cp rsync"
DSIDES="delta whole rsync-inplace slice"
RATE=100M
VERIFY=""
# The one long option: --cores N is -c N.
args=()
while [ $# -gt 0 ]; do
    case $1 in
        --cores) [ $# -ge 2 ] || { echo "compare.sh: --cores needs a value" >&2; exit 2; }; args+=(-c "$2"); shift 2 ;;
        --cores=*) args+=(-c "${1#--cores=}"); shift ;;
        --) args+=("$@"); break ;;
        *) args+=("$1"); shift ;;
    esac
done
set -- ${args[@]+"${args[@]}"}
BASETOOL=""
while getopts "n:m:c:k:t:b:w:s:d:L:Vh" opt; do
    case $opt in
        n) RUNS=$OPTARG ;;
        m) BIGRUNS=$OPTARG ;;
        c) CORES=$OPTARG ;;
        k) GENCASES=$OPTARG ;;
        t) TOOL=$OPTARG ;;
        w) WORK=$OPTARG ;;
        s) SIDES=$OPTARG ;;
        b) BASETOOL=$OPTARG ;;
        d) DSIDES=$OPTARG ;;
        L) RATE=$OPTARG ;;
        V) VERIFY=1 ;;
        h) sed -n '2,/^set -euo/{/^#/p}' "$0"; exit 0 ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
BIGRUNS=${BIGRUNS:-$RUNS}

# Every side runs under $PIN: nothing, or taskset on the cores asked for.
PIN=()
if [ -n "$CORES" ]; then
    command -v taskset >/dev/null || { echo "compare.sh: taskset is missing (apt-get install util-linux)" >&2; exit 2; }
    if [[ $CORES =~ ^[0-9]+$ ]]; then
        [ "$CORES" -ge 1 ] && [ "$CORES" -le "$(nproc --all)" ] || { echo "compare.sh: -c $CORES: between 1 and $(nproc --all)" >&2; exit 2; }
        CORES="0-$((CORES - 1))"
    fi
    PIN=(taskset -c "$CORES")
    "${PIN[@]}" true || { echo "compare.sh: taskset -c $CORES fails" >&2; exit 2; }
fi
case " $SIDES $DSIDES " in *" rsync"*) command -v rsync >/dev/null || { echo "compare.sh: rsync is missing (apt-get install rsync)" >&2; exit 2; } ;; esac
[ -z "$VERIFY" ] || command -v rsync >/dev/null || { echo "compare.sh: -V needs rsync (apt-get install rsync)" >&2; exit 2; }
case " $GENCASES " in *" D "*) command -v pv >/dev/null || { echo "compare.sh: case D needs pv (apt-get install pv)" >&2; exit 2; } ;; esac

here=$(cd "$(dirname "$0")/.." && pwd)
TOOL=${TOOL:-$here/build/release/tools/linuxflr}
TOOL=$(readlink -f "$TOOL")
[ -x "$TOOL" ] || { echo "compare.sh: no tool at $TOOL (build the release first)" >&2; exit 2; }
if [ -n "$BASETOOL" ]; then
    BASETOOL=$(readlink -f "$BASETOOL")
    [ -x "$BASETOOL" ] || { echo "compare.sh: no tool at $BASETOOL (-b)" >&2; exit 2; }
    case " $SIDES " in *" flr "*) SIDES="$SIDES flr0" ;; esac
    case " $SIDES " in *" remote "*) SIDES="$SIDES remote0" ;; esac
fi
[ -x /usr/bin/time ] || { echo "compare.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }

if [ -z "$WORK" ]; then
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/flr-compare.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"
# Absolute: the remote side wants its target so.
WORK=$(readlink -f "$WORK")
DEST=$WORK/dest
MEAS=$WORK/meas
rm -rf "$MEAS"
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

# gen_files DIR FILES: FILES files of 1-16 KiB in FILES/20 folders (top folders with 24
# below each), with FILES/20 symbolic links, each to a file next to it.
gen_files() {
    local dir=$1 files=$2
    local folders=$((files / 20)) links=$((files / 20))
    local tops=$((folders / 25))
    mkdir -p "$dir"
    (cd "$dir" && for t in $(seq 0 $((tops - 1))); do for s in $(seq 0 23); do echo "d$t/s$s"; done; done | xargs mkdir -p)
    head -c 65536 /dev/urandom | base64 -w 0 >"$dir.pool"
    (cd "$dir" && awk -v seed=42 -v files="$files" -v folders="$folders" 'BEGIN { srand(seed); getline pool < ARGV[1]; n = length(pool);
        for (i = 0; i < files; i++) {
            f = i % folders; t = int(f / 25); s = f % 25;
            d = (s == 24) ? ("d" t) : ("d" t "/s" s);
            size = 1024 + int(rand() * 15361);
            off = 1 + int(rand() * (n - size));
            name = d "/f" i ".dat";
            printf "%s", substr(pool, off, size) > name; close(name);
        } exit }' "$dir.pool")
    rm -f "$dir.pool"
    (cd "$dir" && for i in $(seq 0 $((links - 1))); do
        f=$((i % folders)); t=$((f / 25)); s=$((f % 25))
        if [ $s -eq 24 ]; then d=d$t; else d=d$t/s$s; fi
        echo "f$i.dat $d/l$i"
    done | xargs -n 2 -P 4 ln -s)
    echo "$dir"
}

gen_b() { gen_files "$1/B" 20000; }
gen_c() { gen_files "$1/C" 200000; }

# One folder of 300,000 files of 1-4 KiB.
gen_w() {
    local dir=$1/W
    mkdir -p "$dir"
    head -c 16384 /dev/urandom | base64 -w 0 >"$dir.pool"
    (cd "$dir" && awk -v seed=7 'BEGIN { srand(seed); getline pool < ARGV[1]; n = length(pool);
        for (i = 0; i < 300000; i++) {
            size = 1024 + int(rand() * 3073);
            off = 1 + int(rand() * (n - size));
            name = "f" i ".dat";
            printf "%s", substr(pool, off, size) > name; close(name);
        } exit }' "$dir.pool")
    rm -f "$dir.pool"
    echo "$dir"
}

# 4 sparse files of 4 GiB: 64 extents of 1 MiB of data each, one every 64 MiB, the rest
# holes (256 MiB on disk, 16 GiB in size).
gen_s() {
    local dir=$1/S i k
    mkdir -p "$dir"
    head -c $((1 << 20)) /dev/urandom >"$dir.mib"
    for i in 0 1 2 3; do
        truncate -s 4G "$dir/sparse$i.img"
        for k in $(seq 0 63); do
            dd if="$dir.mib" of="$dir/sparse$i.img" bs=1M seek=$((k * 64 + i)) conv=notrunc status=none
        done
    done
    rm -f "$dir.mib"
    echo "$dir"
}

# One file of 4 GiB of random bytes (D/big.img); its older version on the target
# (D.older/big.img), in which 41 blocks of 1 MiB differ, one every 100 MiB; and a file of
# those 41 MiB alone (D.slice/changed.img), what sending 1% of the file costs.
gen_d() {
    local dir=$1/D k
    mkdir -p "$dir" "$1/D.older" "$1/D.slice"
    head -c $((4 << 30)) /dev/urandom >"$dir/big.img"
    cp "$dir/big.img" "$1/D.older/big.img"
    head -c $((41 << 20)) /dev/urandom >"$1/D.slice/changed.img"
    for k in $(seq 0 40); do
        dd if="$1/D.slice/changed.img" of="$1/D.older/big.img" bs=1M skip=$k seek=$((k * 100 + 50)) count=1 \
            conv=notrunc status=none
    done
    # Last night's version is older than the target's.
    touch -d '1 day ago' "$dir/big.img"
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

# The agent's command for --remote: the agent under GNU time (its figures into $g),
# behind "pv -L $RATE" for the sides of case D.
agent_command() {
    local tool=$1 agent
    agent="/usr/bin/time -f '$FMT' -o '$g' '$tool' agent -q --stdio"
    [ -n "$limited" ] && agent="pv -q -L '$RATE' | $agent"
    echo "$agent"
}

# remote_restore TOOL SRC [OPTION...]: linuxflr restore --remote into $DEST, its figures
# into $t, the peak memory of the tool itself (the appliance) into $MEAS/apphwm.
remote_restore() {
    local tool=$1 src=$2
    shift 2
    "${PIN[@]}" /usr/bin/time -f "$FMT" -o "$t" "$tool" restore -q "$@" --remote "$(agent_command "$tool")" \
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
}

# restore_as SIDE TOOL SRC [OPTION...]: one copy of SRC into $DEST as SIDE makes it, its
# figures into $t (options go to linuxflr only).
restore_as() {
    local side=$1 tool=$2 src=$3 name parent
    shift 3
    name=$(basename "$src")
    parent=$(dirname "$src")
    case $side in
        flr)
            "${PIN[@]}" /usr/bin/time -f "$FMT" -o "$t" "$tool" restore -q "$@" "$src" "$DEST" >/dev/null 2>"$MEAS/log" || true
            ;;
        remote) remote_restore "$tool" "$src" "$@" ;;
        tar)
            "${PIN[@]}" /usr/bin/time -f "$FMT" -o "$t" sh -c 'tar -C "$1" -cf - "$2" | tar -C "$3" -xf - && sync' \
                sh "$parent" "$name" "$DEST" >/dev/null 2>"$MEAS/log" || true
            ;;
        cp)
            "${PIN[@]}" /usr/bin/time -f "$FMT" -o "$t" sh -c 'cp -a "$1" "$2/" && sync' sh "$src" "$DEST" \
                >/dev/null 2>"$MEAS/log" || true
            ;;
        rsync)
            "${PIN[@]}" /usr/bin/time -f "$FMT" -o "$t" sh -c 'rsync -aAXH "$1" "$2/" && sync' sh "$src" "$DEST" \
                >/dev/null 2>"$MEAS/log" || true
            ;;
        rsync-inplace)
            # rsync's delta algorithm runs only between two processes: the receiving one
            # behind a remote shell that pipes what it is sent through pv.
            "${PIN[@]}" /usr/bin/time -f "$FMT" -o "$t" sh -c 'rsync -aAXH --inplace -e "$3" "$1" "lim:$2/" && sync' \
                sh "$src" "$DEST" "$LIMITED_RSH" >/dev/null 2>"$MEAS/log" || true
            ;;
    esac
}

# run_side SIDE SRC OUTFILE: one run; appends "wall cpu peakKiB [appCpu appPeak guestCpu guestPeak]" to OUTFILE.
run_side() {
    local side=$1 src=$2 out=$3 tool=$TOOL
    local t=$MEAS/time g=$MEAS/guest limited="" base=$side
    local -a opts=()
    case $side in flr0 | remote0) tool=$BASETOOL; base=${side%0} ;; esac
    rm -rf "$DEST"
    mkdir -p "$DEST"
    case $side in
        *-u)
            # The first run, not timed: the copy the second one finds.
            base=${side%-u}
            t=$MEAS/first
            restore_as "$base" "$tool" "$src"
            t=$MEAS/time
            [ "$base" = rsync ] || opts=(-u)
            ;;
        delta | whole | rsync-inplace | slice)
            limited=1
            base=remote
            case $side in
                delta) opts=(-u --overwrite) ;;
                whole) opts=(-u --overwrite --no-delta) ;;
                rsync-inplace) base=rsync-inplace ;;
            esac
            if [ "$side" = slice ]; then
                src=$SLICE
            else
                # The target's own, older version of the file, with the source's owner
                # and mode and its own modification time.
                mkdir -p "$DEST/$(basename "$src")"
                cp "$OLDER" "$DEST/$(basename "$src")/"
            fi
            ;;
    esac
    sync
    rm -f "$t" "$g"
    local t0=$EPOCHREALTIME
    restore_as "$base" "$tool" "$src" ${opts[@]+"${opts[@]}"}
    local t1=$EPOCHREALTIME
    local wall user sys peak status
    read -r wall user sys peak status < <(tail -n 1 "$t")
    # GNU time rounds to 10 ms: the wall time is taken here instead.
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    if [ "$status" != 0 ]; then
        echo "compare.sh: $side failed (exit $status):" >&2
        tail -n 5 "$MEAS/log" >&2
    fi
    check_copy "$side" "$src"
    local cpu
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
    if [ "$base" = remote ]; then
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

# check_copy SIDE SRC: the copy must be whole (as many items as the source; with -V
# nothing for rsync to change), not timed.
check_copy() {
    local side=$1 src=$2 name want got
    name=$(basename "$src")
    want=$(find "$src" | wc -l)
    got=$(find "$DEST/$name" 2>/dev/null | wc -l)
    [ "$want" = "$got" ] || echo "compare.sh: $side copied $got of $want items" >&2
    [ -n "$VERIFY" ] || return 0
    local from=$src to=$DEST/$name changes
    [ -d "$src" ] && from=$src/ && to=$DEST/$name/
    changes=$(rsync -naAXHc -i --numeric-ids "$from" "$to" 2>&1 | head -n 5)
    [ -z "$changes" ] || printf 'compare.sh: %s: the copy differs from the source:\n%s\n' "$side" "$changes" >&2
}

col() { awk -v c="$2" '{ print $c }' "$1" | median; }

report_case() {
    local case=$1 runs=$2
    printf '\n== %s (%s runs, medians)\n' "$case" "$runs"
    printf '%-13s %9s %9s %10s   %-10s %-12s %-10s %s\n' side wall_s cpu_s peak_MiB "wall/tar" "wall/best" "cpu/tar" \
        "wall against the anchor (rsync-u, slice); per process (remote): appliance cpu_s/MiB, guest cpu_s/MiB"
    local side f tarWall="" tarCpu="" best=""
    [ -s "$MEAS/$case.tar" ] && { tarWall=$(col "$MEAS/$case.tar" 1); tarCpu=$(col "$MEAS/$case.tar" 2); best=$tarWall; }
    if [ -s "$MEAS/$case.cp" ]; then
        local cpWall
        cpWall=$(col "$MEAS/$case.cp" 1)
        best=$(awk -v a="$best" -v b="$cpWall" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
    fi
    local sides=$SIDES
    [ "$case" = D ] && sides=$DSIDES
    for side in $sides; do
        f=$MEAS/$case.$side
        [ -s "$f" ] || continue
        local wall cpu peak extra=""
        wall=$(col "$f" 1)
        cpu=$(col "$f" 2)
        peak=$(awk -v k="$(col "$f" 3)" 'BEGIN { printf "%.1f", k / 1024 }')
        # Sides over an agent have the appliance's and the guest's figures as well.
        if [ "$(awk 'NR == 1 { print NF }' "$f")" -ge 7 ]; then
            extra=$(printf 'appliance %.2f s / %.1f MiB, guest %.2f s / %.1f MiB' "$(col "$f" 4)" \
                "$(awk -v k="$(col "$f" 5)" 'BEGIN { print k / 1024 }')" "$(col "$f" 6)" \
                "$(awk -v k="$(col "$f" 7)" 'BEGIN { print k / 1024 }')")
        fi
        local rTar="" rBest="" rCpu="" anchor=""
        case $side in
            flr-u | remote-u) [ -s "$MEAS/$case.rsync-u" ] && anchor=$(col "$MEAS/$case.rsync-u" 1) ;;
            delta | whole | rsync-inplace) [ -s "$MEAS/$case.slice" ] && anchor=$(col "$MEAS/$case.slice" 1) ;;
        esac
        [ -n "$anchor" ] && extra="$(awk -v a="$wall" -v b="$anchor" 'BEGIN { if (b > 0) printf "%.2fx the anchor", a / b }')${extra:+; $extra}"
        [ -n "$tarWall" ] && rTar=$(awk -v a="$wall" -v b="$tarWall" 'BEGIN { if (b > 0) printf "%.2fx", a / b }')
        [ -n "$best" ] && rBest=$(awk -v a="$wall" -v b="$best" 'BEGIN { if (b > 0) printf "%.2fx", a / b }')
        [ -n "$tarCpu" ] && rCpu=$(awk -v a="$cpu" -v b="$tarCpu" 'BEGIN { if (b > 0) printf "%.2fx", a / b }')
        printf '%-13s %9.4f %9.3f %10s   %-10s %-12s %-10s %s\n' "$side" "$wall" "$cpu" "$peak" "$rTar" "$rBest" "$rCpu" "$extra"
    done
}

# ---- main

declare -a CASES=()
declare -A SRC=()
if [ $# -eq 0 ]; then
    # A WORKDIR given with -w keeps its generated trees for later calls.
    mkdir -p "$WORK/src"
    for case in $GENCASES; do
        case $case in
            one) SRC[one]=$WORK/src/one/small.txt ;;
            A | B | C | W | S | D) SRC[$case]=$WORK/src/$case ;;
            *) echo "compare.sh: no generated case '$case' (one A B C W S D)" >&2; exit 2 ;;
        esac
        if [ ! -e "$WORK/src/.done-$case" ]; then
            echo "generating case $case under $WORK/src ..." >&2
            rm -rf "${SRC[$case]%/small.txt}"
            case $case in
                one) gen_one "$WORK/src/one" >/dev/null ;;
                A) gen_a "$WORK/src" >/dev/null ;;
                B) gen_b "$WORK/src" >/dev/null ;;
                C) gen_c "$WORK/src" >/dev/null ;;
                W) gen_w "$WORK/src" >/dev/null ;;
                S) gen_s "$WORK/src" >/dev/null ;;
                D) rm -rf "$WORK/src/D.older" "$WORK/src/D.slice"; gen_d "$WORK/src" >/dev/null ;;
            esac
            touch "$WORK/src/.done-$case"
        fi
        CASES+=("$case")
    done
else
    for tree in "$@"; do
        tree=$(readlink -f "$tree")
        [ -e "$tree" ] || { echo "compare.sh: no such tree: $tree" >&2; exit 2; }
        CASES+=("$(basename "$tree")")
        SRC[$(basename "$tree")]=$tree
    done
fi
sync
# Case D's older version, the file of its changed blocks, and the remote shell of
# rsync-inplace: "lim rsync --server ..." run with what it is sent piped through pv.
OLDER=$WORK/src/D.older/big.img
SLICE=$WORK/src/D.slice
LIMITED_RSH=$MEAS/limited-rsh
# The command takes the script's place, so that rsync sees its remote shell end with it
# (as ssh does) rather than with pv, which waits for rsync to close the pipe.
printf '#!/bin/bash\nshift\nexec sh -c "$*" < <(exec pv -q -L %s)\n' "$RATE" >"$LIMITED_RSH"
chmod +x "$LIMITED_RSH"

echo "tool: $TOOL${BASETOOL:+; -b $BASETOOL}; cores: ${CORES:-all $(nproc)}; work: $WORK; pipe of case D: $RATE/s; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for case in "${CASES[@]}"; do
    items=$(find "${SRC[$case]}" | wc -l)
    runs=$RUNS
    if [ "$case" = C ] || [ "$case" = W ] || [ "$items" -gt 50000 ]; then runs=$BIGRUNS; fi
    echo "case $case: $items items, $(du -sh --apparent-size "${SRC[$case]}" | cut -f1)" >&2
    sides=$SIDES
    [ "$case" = D ] && sides=$DSIDES
    for run in $(seq 1 "$runs"); do
        for side in $sides; do
            run_side "$side" "${SRC[$case]}" "$MEAS/$case.$side"
        done
    done
    report_case "$case" "$runs"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$DEST"
