#!/usr/bin/env bash
# The forwarding path, side by side in one run over loopback TCP without TLS, h2load on one connection:
#  - 1 KiB answers with 100 concurrent streams and the 50 MiB file on one stream, through our HTTP/2 server,
#    router and handlers to nginx, against nghttpx doing the same job (HTTP/2 front end, HTTP/1.1 back end
#    to the same nginx, 5 back-end connections per front end, one worker);
#  - the 1 KiB answers again with ours and nghttpx each pinned to the same one core (h2load, nginx and the
#    echo target on others): the per-core figures, and the allocations per request of ours;
#  - a connect-tcp stream's MB/s (written and echoed at once) against a socat relay (-b 131072) to the same
#    echo target;
#  - memory: resident KiB per stream that holds a forwarded answer its client does not read (fresh instances of
#    both, after one request), and the resident MiB 10 s after a burst of 500 connections, next to the idle
#    figure.
# Ours and the reference run round by round in turn; each ratio is the median of the rounds' ratios, with its
# spread (NAME_spread: MIN..MAX) and the CPU per unit of work beside it (NAME_cpu, ours / reference, lower is
# better).
# Usage: bench/forward/run.sh BUILD_DIR   (bench/run forward builds the release configuration and calls this)
set -uo pipefail
here=$(dirname "$0")
# shellcheck source=../common/lib.sh
. "$here/../common/lib.sh"
build=${1:-build/release}
bin=$build/bench/forward/forward_bench
[ -x "$bin" ] || { echo "forward: $bin not built" >&2; exit 1; }
repeat=${FORWARD_BENCH_REPEAT:-5}
requests=${FORWARD_BENCH_REQUESTS:-100000}
bulk=${FORWARD_BENCH_BULK:-8}
stream_bytes=${FORWARD_BENCH_STREAM_BYTES:-1073741824}
stalled=${FORWARD_BENCH_STALLED:-250}
burst_conns=${FORWARD_BENCH_BURST_CONNS:-500}
pick_cores

tmp=$(mktemp -d)
pids=()
cleanup() {
    exec 3>&- 4<&- 5>&- 6<&- 7>&- 8>&- 9<&- 10<&- 2>/dev/null
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

# "finished in 1.00s, 39761.28 req/s, 41.26MB/s": field 4 is req/s, field 6 MB/s.
h2load_field() {  # URL N M FIELD LOAD_CORES
    taskset -c "$5" h2load -n "$2" -c 1 -m "$3" "$1" 2>&1 | awk -v f="$4" '/^finished in/ {
        v = $f; gsub(",", "", v); m = 1
        if (v ~ /GB\/s$/) m = 1000; else if (v ~ /KB\/s$/) m = 0.001; else if (v ~ /[0-9]B\/s$/ && v !~ /MB/) m = 0.000001
        sub(/[KMG]?B\/s$/, "", v); printf "%.2f\n", v * m }'
}

# nginx, the recorder's web server, serving both peers.
start_nginx "$tmp" 4096 "taskset -c $target_core" || exit 1

echoport=$(free_port)
taskset -c "$target_core" "$bin" echo "$echoport" >/dev/null &
pids+=($!)
wait_port "$echoport" || exit 1

# Ours twice: on all cores, and started on one core (what it sizes by the cores it may use sees one). The serve
# mode reports its CPU seconds and allocations on request.
start_ours() {  # start_ours NAME CORES: sets NAME_pid and NAME_port
    local p
    p=$(free_port)
    mkfifo "$tmp/$1.in" "$tmp/$1.out"
    taskset -c "$2" "$bin" serve "$p" "127.0.0.1:$ngport" "127.0.0.1:$echoport" <"$tmp/$1.in" >"$tmp/$1.out" 3>&- 4<&- 8>&- 9<&- &
    pids+=($!)
    printf -v "$1_pid" %s $!
    printf -v "$1_port" %s "$p"
}
start_ours ours "$all_cores"
exec 3>"$tmp/ours.in" 4<"$tmp/ours.out"
read -r _ <&4
start_ours ours1 "$core"
exec 8>"$tmp/ours1.in" 9<"$tmp/ours1.out"
read -r _ <&9
port=$ours_port
ask() {  # ask ours|ours1 QUESTION
    if [ "$1" = ours1 ]; then ask_serve 8 9 "$2" "$2"; else ask_serve 3 4 "$2" "$2"; fi
}

start_nghttpx() {  # start_nghttpx NAME: sets NAME_pid and NAME_port
    local p
    p=$(free_port)
    nghttpx --conf=/dev/null --frontend="127.0.0.1,$p;no-tls" --backend="127.0.0.1,$ngport" \
        --backend-connections-per-frontend=5 --workers=1 --log-level=ERROR --accesslog-file=/dev/null \
        --errorlog-file="$tmp/$1.log" 3>&- 4<&- 7>&- 8>&- 9<&- 10<&- &
    pids+=($!)
    printf -v "$1_pid" %s $!
    printf -v "$1_port" %s "$p"
    wait_port "$p"
}
start_nghttpx ngx || exit 1
xport=$ngx_port

sport=$(free_port)
socat -b 131072 "TCP-LISTEN:$sport,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$echoport" 3>&- 4<&- 8>&- 9<&- &
socat_pid=$!
pids+=($socat_pid)
wait_port "$sport" || exit 1

base_url() {
    case $1 in
        ours) echo "http://127.0.0.1:$ours_port/kxm" ;;
        ours1) echo "http://127.0.0.1:$ours1_port/kxm" ;;
        *) echo "http://127.0.0.1:$xport" ;;
    esac
}
cpu_of() { if [ "$1" = nghttpx ]; then tree_cpu "$ngx_pid"; else ask "$1" cpu; fi; }

# One measurement: prints "value cpu_seconds allocations" (allocations only for ours).
measure() {  # measure ours|ours1|nghttpx PATH N M FIELD LOAD_CORES
    local c0 c1 a0=0 a1=0 v
    c0=$(cpu_of "$1")
    [ "$1" != nghttpx ] && a0=$(ask "$1" allocs)
    v=$(h2load_field "$(base_url "$1")$2" "$3" "$4" "$5" "$6")
    c1=$(cpu_of "$1")
    [ "$1" != nghttpx ] && a1=$(ask "$1" allocs)
    [ -n "$v" ] && echo "$v $(awk -v a="$c0" -v b="$c1" 'BEGIN {printf "%.6f", b - a}') $((a1 - a0))"
}
per() { awk -v d="$1" -v n="$2" -v s="$3" 'BEGIN {printf "%.3f", d * s / n}'; }
keep() { echo "$2" >>"$tmp/$1"; }
med() { if [ -f "$tmp/$1" ]; then median <"$tmp/$1"; else echo 0; fi; }

# The idle figure: after a few requests, so that what every connection needs once is there.
h2load_field "$(base_url ours1)/1k.bin" 1000 10 4 "$load_cores" >/dev/null
sleep 1
rss_idle=$(tree_rss_kib "$ours1_pid")

gib_per_bulk=$(awk -v n="$bulk" 'BEGIN {print n * 52428800 / 1073741824}')
for i in $(seq "$repeat"); do
    if [ $((i % 2)) -eq 0 ]; then order=(nghttpx ours); else order=(ours nghttpx); fi
    declare -A r=() c=() m=() g=() r1=() c1=()
    # All cores.
    set_cores "$ngx_pid" "$all_cores"
    for who in "${order[@]}"; do
        read -r v d _ < <(measure "$who" /1k.bin "$requests" 100 4 "$all_cores") || continue
        r[$who]=$v; c[$who]=$(per "$d" "$requests" 1e6)
        read -r v d _ < <(measure "$who" /big.bin "$bulk" 1 6 "$all_cores") || continue
        m[$who]=$v; g[$who]=$(per "$d" "$gib_per_bulk" 1)
    done
    # One core each.
    set_cores "$ngx_pid" "$core"
    for who in "${order[@]}"; do
        inst=$who
        [ "$who" = ours ] && inst=ours1
        read -r v d a < <(measure "$inst" /1k.bin "$requests" 100 4 "$load_cores") || continue
        r1[$who]=$v; c1[$who]=$(per "$d" "$requests" 1e6)
        [ "$who" = ours ] && keep allocs "$(per "$a" "$requests" 1)"
    done
    for who in ours nghttpx; do
        [ -n "${r[$who]:-}" ] && keep "rps.$who" "${r[$who]}" && keep "cpu.$who" "${c[$who]}"
        [ -n "${m[$who]:-}" ] && keep "mbps.$who" "${m[$who]}" && keep "gib.$who" "${g[$who]}"
        [ -n "${r1[$who]:-}" ] && keep "rps1.$who" "${r1[$who]}" && keep "cpu1.$who" "${c1[$who]}"
    done
    if [ -n "${r[ours]:-}" ] && [ -n "${r[nghttpx]:-}" ]; then
        keep rps_ratio "$(ratio "${r[ours]}" "${r[nghttpx]}")"; keep rps_cpu_ratio "$(ratio "${c[ours]}" "${c[nghttpx]}")"
    fi
    if [ -n "${m[ours]:-}" ] && [ -n "${m[nghttpx]:-}" ]; then
        keep bulk_ratio "$(ratio "${m[ours]}" "${m[nghttpx]}")"; keep bulk_cpu_ratio "$(ratio "${g[ours]}" "${g[nghttpx]}")"
    fi
    if [ -n "${r1[ours]:-}" ] && [ -n "${r1[nghttpx]:-}" ]; then
        keep rps1_ratio "$(ratio "${r1[ours]}" "${r1[nghttpx]}")"; keep cpu1_ratio "$(ratio "${c1[ours]}" "${c1[nghttpx]}")"
    fi
    # The connect-tcp stream, on all cores, ours and socat in turn.
    declare -A cm=() cc=()
    for who in "${order[@]}"; do
        if [ "$who" = ours ]; then
            c0=$(ask ours cpu); v=$("$bin" h2tcp "127.0.0.1:$port" /cam/ "$stream_bytes"); c1v=$(ask ours cpu)
        else
            who=socat
            c0=$(tree_cpu "$socat_pid"); v=$("$bin" tcp "127.0.0.1:$sport" "$stream_bytes"); c1v=$(tree_cpu "$socat_pid")
        fi
        [ -n "$v" ] || continue
        cm[$who]=$v
        cc[$who]=$(awk -v a="$c0" -v b="$c1v" -v n="$stream_bytes" 'BEGIN {printf "%.3f", (b - a) / (n / 1073741824)}')
        keep "conn.$who" "${cm[$who]}"; keep "conncpu.$who" "${cc[$who]}"
    done
    if [ -n "${cm[ours]:-}" ] && [ -n "${cm[socat]:-}" ]; then
        keep conn_ratio "$(ratio "${cm[ours]}" "${cm[socat]}")"; keep conn_cpu_ratio "$(ratio "${cc[ours]}" "${cc[socat]}")"
    fi
done

stalled_kib() {  # stalled_kib PID ADDR PATH: resident KiB per stream while its answer is not read
    local r0 r1 sp k
    r0=$(tree_rss_kib "$1")
    mkfifo "$tmp/stall.in" "$tmp/stall.out"
    taskset -c "$load_cores" python3 "$here/../common/stall.py" "$2" "$3" "$stalled" <"$tmp/stall.in" >"$tmp/stall.out" 3>&- 4<&- 7>&- 8>&- 9<&- 10<&- &
    sp=$!
    exec 5>"$tmp/stall.in" 6<"$tmp/stall.out"
    if read -r -t 60 _ k <&6 && [ "${k:-0}" -gt 0 ]; then
        sleep 3  # the senders fill what they buffer
        r1=$(tree_rss_kib "$1")
        awk -v a="$r0" -v b="$r1" -v n="$k" 'BEGIN {printf "%.0f\n", (b - a) / n}'
    else
        echo 0
    fi
    exec 5>&- 6<&-
    wait "$sp" 2>/dev/null
    rm -f "$tmp/stall.in" "$tmp/stall.out"
}
# On fresh instances of both, so that memory the rounds freed does not hide what the streams take (nor memory an
# instance gives back meanwhile), each after one request, so that what a process needs once (its code's pages,
# first buffers) is there, as for the idle figure.
one_request() { taskset -c "$load_cores" h2load -n 1 -c 1 -m 1 "$1" >/dev/null 2>&1; }
start_ours fresh "$core"
exec 7>"$tmp/fresh.in" 10<"$tmp/fresh.out"
read -r _ <&10
one_request "http://127.0.0.1:$fresh_port/kxm/1k.bin"
stall_ours=$(stalled_kib "$fresh_pid" "127.0.0.1:$fresh_port" /kxm/big.bin)
exec 7>&- 10<&-
start_nghttpx ngxfresh || exit 1
one_request "http://127.0.0.1:$ngxfresh_port/1k.bin"
stall_ngx=$(stalled_kib "$ngxfresh_pid" "127.0.0.1:$ngxfresh_port" /big.bin)
kill "$ngxfresh_pid" 2>/dev/null

# Memory of ours on one core, as on a small box.
taskset -c "$load_cores" h2load -n $((burst_conns * 200)) -c "$burst_conns" -m 4 "$(base_url ours1)/1k.bin" >/dev/null 2>&1
sleep 10
rss_burst=$(tree_rss_kib "$ours1_pid")


for who in ours nghttpx; do
    echo "small_${who}_req_per_s: $(med "rps.$who")"
    echo "small_${who}_cpu_us_per_req: $(med "cpu.$who")"
    echo "bulk_${who}_MBps: $(med "mbps.$who")"
    echo "bulk_${who}_cpu_s_per_GiB: $(med "gib.$who")"
    echo "small_1core_${who}_req_per_s: $(med "rps1.$who")"
    echo "small_1core_${who}_cpu_us_per_req: $(med "cpu1.$who")"
done
echo "connect_ours_MBps: $(med conn.ours)"
echo "connect_ours_cpu_s_per_GiB: $(med conncpu.ours)"
echo "connect_socat_MBps: $(med conn.socat)"
echo "connect_socat_cpu_s_per_GiB: $(med conncpu.socat)"
echo "allocs_per_req: $(med allocs)"
echo "rss_idle_mib: $(awk -v k="$rss_idle" 'BEGIN {printf "%.1f", k / 1024}')"
echo "rss_after_burst_mib: $(awk -v k="$rss_burst" 'BEGIN {printf "%.1f", k / 1024}')"
echo "stalled_stream_kib: $stall_ours"
echo "stalled_stream_nghttpx_kib: $stall_ngx"
lines() { if [ -f "$tmp/$1" ]; then cat "$tmp/$1"; fi; }
# shellcheck disable=SC2046
print_ratio rps_vs_nghttpx $(lines rps_ratio)
# shellcheck disable=SC2046
print_ratio rps_vs_nghttpx_cpu $(lines rps_cpu_ratio)
# shellcheck disable=SC2046
print_ratio bulk_vs_nghttpx $(lines bulk_ratio)
# shellcheck disable=SC2046
print_ratio bulk_vs_nghttpx_cpu $(lines bulk_cpu_ratio)
# shellcheck disable=SC2046
print_ratio connect_vs_socat $(lines conn_ratio)
# shellcheck disable=SC2046
print_ratio connect_vs_socat_cpu $(lines conn_cpu_ratio)
# shellcheck disable=SC2046
print_ratio rps_1core_vs_nghttpx $(lines rps1_ratio)
# shellcheck disable=SC2046
print_ratio cpu_per_req_vs_nghttpx $(lines cpu1_ratio)
exit 0
