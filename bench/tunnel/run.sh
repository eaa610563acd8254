#!/usr/bin/env bash
# The whole tunnel over TLS, side by side in one run:
#  - ours: the test broker's load mode drives requests through the tunnel (TLS with client authentication) into
#    uplinkrun, which checks each request's token of the test realm and forwards it to nginx;
#  - reference: h2load over TLS to nghttpx in front of the same nginx, with the same streams and sizes.
# uplinkrun and nghttpx each run pinned to one core, the load generators and nginx on other cores. Figures:
# requests per second with 1 KiB answers and 100 streams, MB/s of a 50 MiB answer, CPU time per request of both,
# and uplinkrun's RSS growth per open idle connect-tcp stream with 250 of them, once the threads of the burst that
# opened them have ended.
# Usage: bench/tunnel/run.sh BUILD_DIR   (bench/run tunnel builds the release configuration and calls this)
set -uo pipefail
# shellcheck source=../common/lib.sh
source "$(dirname "$0")/../common/lib.sh"
# shellcheck source=../../scripts/tunnel-peers.sh
source "$(dirname "$0")/../../scripts/tunnel-peers.sh"
build=${1:-build/release}
uplinkrun=$build/tools/uplinkrun/uplinkrun
testbroker=$build/tools/testbroker/testbroker
testrealm=$build/tools/testrealm/testrealm
echo_bin=$build/bench/forward/forward_bench
certstore=$build/tools/certstore/certstore
for b in "$uplinkrun" "$testbroker" "$testrealm" "$echo_bin" "$certstore"; do
    [ -x "$b" ] || { echo "tunnel: $b not built" >&2; exit 1; }
done
repeat=${TUNNEL_BENCH_REPEAT:-3}
requests=${TUNNEL_BENCH_REQUESTS:-50000}
bulk=${TUNNEL_BENCH_BULK:-8}
# Open streams in all, up to the tunnel's limit of 250 concurrent streams.
idle=${TUNNEL_BENCH_IDLE:-250}

cores=$(nproc)
if [ "$cores" -ge 4 ]; then
    pin_proxy="taskset -c 0"; pin_nginx="taskset -c 1"; pin_load="taskset -c 2-$((cores - 1))"
else
    pin_proxy=""; pin_nginx=""; pin_load=""
    echo "tunnel: fewer than 4 cores, nothing pinned" >&2
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

# Certificates, and the connector's client certificate in its machine store.
tunnel_certs "$tmp" || exit 1
tunnel_store "$certstore" "$tmp" || exit 1
store="$tmp/certstore"

# nginx, the recorder's web server, serving both peers.
start_nginx "$tmp" 1024 "$pin_nginx" || exit 1

echoport=$(free_port)
$pin_nginx "$echo_bin" echo "$echoport" >/dev/null &
pids+=($!)
wait_port "$echoport" || exit 1

# The realm and a token for user-1; the uplink's configuration.
tunnel_realm "$testrealm" "$tmp" || exit 1
pids+=($realm_pid)
realm=$realm_url
brokerport=$(free_port)
tunnel_uplink "$tmp" "$brokerport" "$realm" kxm cam

uplink_pid=""
start_uplink() {  # start_uplink OUTFILE
    KELVANE_CERTSTORE_ROOT="$store" $pin_proxy "$uplinkrun" --uplink "$tmp/uplink.json" --id bench \
        --realm-ca "$tmp/realm-ca.pem" --targets "kxm:http://127.0.0.1:$ngport cam:http://127.0.0.1:$echoport" \
        --log-level ERROR >"$1" 2>>"$tmp/uplinkrun.log" &
    uplink_pid=$!
}
stop_uplink() { kill "$uplink_pid" 2>/dev/null; wait "$uplink_pid" 2>/dev/null; uplink_pid=""; }

# One load through our tunnel: prints "requests_per_s bytes_per_s cpu_s".
ours_load() {  # ours_load STREAMS REQUESTS PATH
    local out="$tmp/load.out" line c
    $pin_load "$testbroker" --listen "127.0.0.1:$brokerport" --front 127.0.0.1:0 --client-url https://bench.test/u \
        --tls-cert "$tmp/srv.pem" --tls-key "$tmp/srv.key" --client-ca "$tmp/ca.pem" --token "$token" \
        --load-streams "$1" --load-requests "$2" --load-path "$3" >"$out" 2>/dev/null &
    local broker=$!
    wait_line "$out" ready || { kill $broker; return 1; }
    start_uplink "$tmp/status.out"
    wait "$broker"
    c=$(tree_cpu "$uplink_pid")
    stop_uplink
    line=$(grep '^load ' "$out")
    echo "tunnel: $line" >&2
    case "$line" in *" errors=0 "*) ;; *) return 1 ;; esac
    awk -v c="$c" -v l="$line" 'BEGIN {
        n = split(l, f, " "); for (i = 1; i <= n; i++) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
        printf "%s %s %s\n", v["rps"], v["bytes_per_sec"], c }'
}

xport=$(free_port)
$pin_proxy nghttpx --conf=/dev/null --frontend="127.0.0.1,$xport" --backend="127.0.0.1,$ngport" \
    --backend-connections-per-frontend=5 --workers=1 --log-level=ERROR --accesslog-file=/dev/null \
    --errorlog-file="$tmp/nghttpx.log" "$tmp/srv.key" "$tmp/srv.pem" &
ngx_pid=$!
pids+=($ngx_pid)
wait_port "$xport" || exit 1

# One h2load run over TLS against nghttpx: prints "requests_per_s MB_per_s cpu_s".
ref_load() {  # ref_load STREAMS REQUESTS PATH
    local c0 c1 out
    c0=$(tree_cpu "$ngx_pid")
    out=$($pin_load h2load -n "$2" -c 1 -m "$1" "https://127.0.0.1:$xport$3" 2>&1)
    c1=$(tree_cpu "$ngx_pid")
    echo "$out" | awk -v c="$(awk -v a="$c0" -v b="$c1" 'BEGIN {printf "%.6f", b - a}')" '/^finished in/ {
        r = $4; gsub(",", "", r); v = $6; gsub(",", "", v); m = 1
        if (v ~ /GB\/s$/) m = 1000; else if (v ~ /KB\/s$/) m = 0.001; else if (v ~ /[0-9]B\/s$/ && v !~ /MB/) m = 0.000001
        sub(/[KMG]?B\/s$/, "", v); printf "%s %.2f %s\n", r, v * m, c }'
}

o_rps=(); o_cpu=(); o_mbps=(); r_rps=(); r_cpu=(); r_mbps=()
for _ in $(seq "$repeat"); do
    if read -r r b c < <(ours_load 100 "$requests" /kxm/1k.bin); then
        o_rps+=("$r"); o_cpu+=("$(awk -v c="$c" -v n="$requests" 'BEGIN {printf "%.3f", c * 1e6 / n}')")
    fi
    if read -r r b c < <(ours_load 1 "$bulk" /kxm/big.bin); then
        o_mbps+=("$(awk -v b="$b" 'BEGIN {printf "%.2f", b / 1048576}')")
    fi
    if read -r r m c < <(ref_load 100 "$requests" /1k.bin); then
        r_rps+=("$r"); r_cpu+=("$(awk -v c="$c" -v n="$requests" 'BEGIN {printf "%.3f", c * 1e6 / n}')")
    fi
    if read -r r m c < <(ref_load 1 "$bulk" /big.bin); then
        r_mbps+=("$m")
    fi
done
ours_rps=$(printf '%s\n' "${o_rps[@]:-0}" | median)
ours_cpu=$(printf '%s\n' "${o_cpu[@]:-0}" | median)
ours_mbps=$(printf '%s\n' "${o_mbps[@]:-0}" | median)
ref_rps=$(printf '%s\n' "${r_rps[@]:-0}" | median)
ref_cpu=$(printf '%s\n' "${r_cpu[@]:-0}" | median)
ref_mbps=$(printf '%s\n' "${r_mbps[@]:-0}" | median)

# Idle connect-tcp streams: the broker's TCP front door turns each held connection into one stream.
camport=$(free_port)
"$testbroker" --listen "127.0.0.1:$brokerport" --front 127.0.0.1:0 --client-url https://bench.test/u \
    --tls-cert "$tmp/srv.pem" --tls-key "$tmp/srv.key" --client-ca "$tmp/ca.pem" --token "$token" \
    --tcp-front "cam=127.0.0.1:$camport" >"$tmp/idle.out" 2>/dev/null &
idle_broker=$!
pids+=($idle_broker)
wait_line "$tmp/idle.out" ready || exit 1
start_uplink "$tmp/idle-status.out"
pids+=($uplink_pid)
wait_line "$tmp/idle-status.out" '"state":"CONNECTED"' || exit 1
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$uplink_pid/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$uplink_pid/status"; }
# Waits until the task runner has let go the threads of a burst (idle ones end after two seconds; the count
# stays the same for three): what stays is what the open streams hold.
settle() {
    local before now same=0
    now=$(threads)
    for _ in $(seq 15); do
        before=$now
        sleep 1
        now=$(threads)
        if [ "$now" = "$before" ]; then
            same=$((same + 1))
            [ "$same" -ge 3 ] && return 0
        else
            same=0
        fi
    done
}
hold() {  # hold N: opens N connections to the TCP front door and keeps them until stdin ends
    python3 -c '
import socket, sys
n, port = int(sys.argv[1]), int(sys.argv[2])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
print("held", flush=True)
sys.stdin.read()
' "$1" "$camport"
}
# One stream first, so that what every tunnel has once (buffers, pools, the first handler) is not counted.
mkfifo "$tmp/hold1" "$tmp/holdn"
hold 1 <"$tmp/hold1" >/dev/null &
exec 6>"$tmp/hold1"
wait_line "$tmp/idle-status.out" '"connectionCount":{"cam":1}' || exit 1
settle
rss0=$(rss)
hold "$((idle - 1))" <"$tmp/holdn" >/dev/null &
exec 7>"$tmp/holdn"
wait_line "$tmp/idle-status.out" "\"connectionCount\":{\"cam\":$idle}" || exit 1
settle
rss1=$(rss)
idle_threads=$(threads)
exec 6>&- 7>&-
idle_kib=$(awk -v a="$rss0" -v b="$rss1" -v n="$((idle - 1))" 'BEGIN {printf "%.1f", (b - a) / n}')

echo "small_ours_req_per_s: $ours_rps"
echo "small_ours_cpu_us_per_req: $ours_cpu"
echo "small_nghttpx_req_per_s: $ref_rps"
echo "small_nghttpx_cpu_us_per_req: $ref_cpu"
echo "bulk_ours_MBps: $ours_mbps"
echo "bulk_nghttpx_MBps: $ref_mbps"
echo "idle_stream_rss_kib_before: $rss0"
echo "idle_stream_rss_kib_after: $rss1"
echo "idle_stream_threads: $idle_threads"
echo "rps_vs_nghttpx: $(ratio "$ours_rps" "$ref_rps")"
echo "bulk_vs_nghttpx: $(ratio "$ours_mbps" "$ref_mbps")"
echo "idle_stream_kib: $idle_kib"
exit 0
