#!/usr/bin/env bash
# HTTP/2 benchmark, side by side in one run over loopback TCP:
#  - one stream's MB/s each way through our server and client against a raw TCP copy (same 256 KiB buffers);
#  - requests per second of 1 KiB answers, 100 concurrent streams on one connection, h2load as the client,
#    our in-process handler against nghttpd serving the same 1 KiB file: unpinned, and with ours and nghttpd
#    each pinned to the same one core (h2load on others).
# Ours and nghttpd run round by round in turn; each ratio is the median of the rounds' ratios, with its spread
# (NAME_spread: MIN..MAX) and the CPU per request beside it (NAME_cpu, ours / nghttpd, lower is better).
# Usage: bench/h2/run.sh BUILD_DIR   (bench/run h2 builds the release configuration and calls this)
set -uo pipefail
here=$(dirname "$0")
# shellcheck source=../common/lib.sh
. "$here/../common/lib.sh"
build=${1:-build/release}
bin=$build/bench/h2/h2_bench
[ -x "$bin" ] || { echo "h2: $bin not built" >&2; exit 1; }
bytes=${H2_BENCH_BYTES:-1073741824}
repeat=${H2_BENCH_REPEAT:-5}
requests=${H2_BENCH_REQUESTS:-200000}
pick_cores

tmp=$(mktemp -d)
cleanup() {
    exec 3>&- 4<&- 8>&- 9<&- 2>/dev/null
    [ -n "${ours_pid:-}" ] && kill "$ours_pid" 2>/dev/null
    [ -n "${ours1_pid:-}" ] && kill "$ours1_pid" 2>/dev/null
    [ -n "${nghttpd_pid:-}" ] && kill "$nghttpd_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

"$bin" stream "$bytes" "$repeat" >"$tmp/stream.txt"

head -c 1024 /dev/zero | tr '\0' 'k' >"$tmp/index.html"
mkdir -p "$tmp/docroot" && cp "$tmp/index.html" "$tmp/docroot/index.html"

# Ours twice: on all cores, and started on one core (what it sizes by the cores it may use sees one). The serve
# mode reports its CPU seconds and allocations on request.
start_ours() {  # start_ours NAME CORES: sets NAME_pid and NAME_port
    local p
    p=$(free_port)
    mkfifo "$tmp/$1.in" "$tmp/$1.out"
    taskset -c "$2" "$bin" serve "$p" <"$tmp/$1.in" >"$tmp/$1.out" 3>&- 4<&- 8>&- 9<&- &
    printf -v "$1_pid" %s $!
    printf -v "$1_port" %s "$p"
}
start_ours ours "$all_cores"
exec 3>"$tmp/ours.in" 4<"$tmp/ours.out"
read -r _ <&4
start_ours ours1 "$core"
exec 8>"$tmp/ours1.in" 9<"$tmp/ours1.out"
read -r _ <&9
ask() {  # ask ours|ours1 QUESTION
    if [ "$1" = ours1 ]; then ask_serve 8 9 "$2:" "$2"; else ask_serve 3 4 "$2:" "$2"; fi
}

nport=$(free_port)
nghttpd --no-tls -d "$tmp/docroot" "$nport" >/dev/null 2>&1 3>&- 4<&- 8>&- 9<&- &
nghttpd_pid=$!
wait_port "$nport" || exit 1

# One round of one side: prints "rps cpu_us_per_req allocs_per_req" (allocations only for ours).
one() {  # one ours|ours1|nghttpd LOAD_CORES
    local url c0 c1 a0=0 a1=0 r
    if [ "$1" != nghttpd ]; then
        if [ "$1" = ours ]; then url="http://127.0.0.1:$ours_port/index.html"; else url="http://127.0.0.1:$ours1_port/index.html"; fi
        c0=$(ask "$1" cpu)
        a0=$(ask "$1" allocs)
    else
        url="http://127.0.0.1:$nport/index.html"
        c0=$(tree_cpu "$nghttpd_pid")
    fi
    r=$(taskset -c "$2" h2load -n "$requests" -c 1 -m 100 "$url" 2>&1 | awk '/^finished in/ {gsub(",", "", $4); print $4}')
    if [ "$1" != nghttpd ]; then
        c1=$(ask "$1" cpu)
        a1=$(ask "$1" allocs)
    else
        c1=$(tree_cpu "$nghttpd_pid")
    fi
    [ -n "$r" ] || return 1
    awk -v r="$r" -v a="$c0" -v b="$c1" -v x="$a0" -v y="$a1" -v n="$requests" \
        'BEGIN {printf "%s %.3f %.1f\n", r, (b-a)*1e6/n, (y-x)/n}'
}

declare -A rps cpu
rps_ratio=(); cpu_ratio=(); rps1_ratio=(); cpu1_ratio=(); allocs=()
order=(ours nghttpd)
for i in $(seq "$repeat"); do
    if [ $((i % 2)) -eq 0 ]; then order=(nghttpd ours); else order=(ours nghttpd); fi
    for mode in spread 1core; do
        if [ $mode = 1core ]; then
            set_cores "$nghttpd_pid" "$core"; load=$load_cores
        else
            set_cores "$nghttpd_pid" "$all_cores"; load=$all_cores
        fi
        ok=1
        for who in "${order[@]}"; do
            inst=$who
            [ "$who" = ours ] && [ $mode = 1core ] && inst=ours1
            read -r r c a < <(one "$inst" "$load") || { ok=0; continue; }
            rps[$mode.$who]=$r; cpu[$mode.$who]=$c
            [ "$who" = ours ] && [ $mode = 1core ] && allocs+=("$a")
            [ $mode = spread ] && { echo "$r" >>"$tmp/rps.$who"; echo "$c" >>"$tmp/cpu.$who"; }
        done
        [ $ok = 1 ] || continue
        if [ $mode = 1core ]; then
            rps1_ratio+=("$(ratio "${rps[1core.ours]}" "${rps[1core.nghttpd]}")")
            cpu1_ratio+=("$(ratio "${cpu[1core.ours]}" "${cpu[1core.nghttpd]}")")
            echo "${rps[1core.ours]}" >>"$tmp/rps1.ours"; echo "${rps[1core.nghttpd]}" >>"$tmp/rps1.nghttpd"
            echo "${cpu[1core.ours]}" >>"$tmp/cpu1.ours"; echo "${cpu[1core.nghttpd]}" >>"$tmp/cpu1.nghttpd"
        else
            rps_ratio+=("$(ratio "${rps[spread.ours]}" "${rps[spread.nghttpd]}")")
            cpu_ratio+=("$(ratio "${cpu[spread.ours]}" "${cpu[spread.nghttpd]}")")
        fi
    done
done
exec 3>&- 4<&- 8>&- 9<&-
wait "$ours_pid" "$ours1_pid" 2>/dev/null; ours_pid= ours1_pid=
kill "$nghttpd_pid" 2>/dev/null; wait "$nghttpd_pid" 2>/dev/null; nghttpd_pid=

grep -v "_vs_raw" "$tmp/stream.txt"
med() { [ -f "$tmp/$1" ] && median <"$tmp/$1" || echo 0; }
echo "rps_ours_req_per_s: $(med rps.ours)"
echo "rps_ours_cpu_us_per_req: $(med cpu.ours)"
echo "rps_nghttpd_req_per_s: $(med rps.nghttpd)"
echo "rps_nghttpd_cpu_us_per_req: $(med cpu.nghttpd)"
echo "rps_1core_ours_req_per_s: $(med rps1.ours)"
echo "rps_1core_ours_cpu_us_per_req: $(med cpu1.ours)"
echo "rps_1core_nghttpd_req_per_s: $(med rps1.nghttpd)"
echo "rps_1core_nghttpd_cpu_us_per_req: $(med cpu1.nghttpd)"
echo "allocs_per_req: $(printf '%s\n' "${allocs[@]:-0}" | median)"

# The stream ratios come from h2_bench itself, per round.
grep -E '^stream_(down|up)(_cpu)?_vs_raw(_spread)?:' "$tmp/stream.txt"
print_ratio rps_vs_nghttpd "${rps_ratio[@]}"
print_ratio rps_vs_nghttpd_cpu "${cpu_ratio[@]}"
print_ratio rps_1core_vs_nghttpd "${rps1_ratio[@]}"
print_ratio cpu_per_req_vs_nghttpd "${cpu1_ratio[@]}"
exit 0
