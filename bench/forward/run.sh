#!/usr/bin/env bash
# The forwarding path, side by side in one run over loopback TCP without TLS, h2load on one connection:
#  - 1 KiB answers with 100 concurrent streams and the 50 MiB file on one stream, through our HTTP/2 server,
#    router and handlers to nginx, against nghttpx doing the same job (HTTP/2 front end, HTTP/1.1 back end
#    to the same nginx, 5 back-end connections per front end, one worker);
#  - a connect-tcp stream's MB/s (written and echoed at once) against a socat relay (-b 131072) to the same
#    echo target.
# Usage: bench/forward/run.sh BUILD_DIR   (bench/run forward builds the release configuration and calls this)
set -uo pipefail
build=${1:-build/release}
bin=$build/bench/forward/forward_bench
[ -x "$bin" ] || { echo "forward: $bin not built" >&2; exit 1; }
repeat=${FORWARD_BENCH_REPEAT:-3}
requests=${FORWARD_BENCH_REQUESTS:-100000}
bulk=${FORWARD_BENCH_BULK:-8}
stream_bytes=${FORWARD_BENCH_STREAM_BYTES:-1073741824}

tmp=$(mktemp -d)
pids=()
cleanup() {
    exec 3>&- 4<&- 2>/dev/null
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "0"}'; }
# CPU seconds (user + system) of a process and its children.
tree_cpu() {
    local hz total=0 p
    hz=$(getconf CLK_TCK)
    for p in "$1" $(pgrep -P "$1"); do
        total=$(awk -v t="$total" -v hz="$hz" '{printf "%.6f", t + ($14+$15)/hz}' "/proc/$p/stat" 2>/dev/null || echo "$total")
    done
    echo "$total"
}
wait_port() {
    for _ in $(seq 200); do
        (exec 5<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "forward: nothing listens on $1" >&2
    return 1
}
# "finished in 1.00s, 39761.28 req/s, 41.26MB/s": field 4 is req/s, field 6 MB/s.
h2load_field() {
    h2load -n "$2" -c 1 -m "$3" "$1" 2>&1 | awk -v f="$4" '/^finished in/ {
        v = $f; gsub(",", "", v); m = 1
        if (v ~ /GB\/s$/) m = 1000; else if (v ~ /KB\/s$/) m = 0.001; else if (v ~ /[0-9]B\/s$/ && v !~ /MB/) m = 0.000001
        sub(/[KMG]?B\/s$/, "", v); printf "%.2f\n", v * m }'
}

# nginx, the recorder's web server, serving both peers.
mkdir -p "$tmp/www" "$tmp/logs"
head -c 1024 /dev/zero | tr '\0' 'k' >"$tmp/www/1k.bin"
head -c 52428800 /dev/urandom >"$tmp/www/big.bin"
chmod -R a+rX "$tmp"
ngport=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
error_log $tmp/logs/error.log;
pid $tmp/logs/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fcgi; uwsgi_temp_path $tmp/uwsgi; scgi_temp_path $tmp/scgi;
  server { listen 127.0.0.1:$ngport; root $tmp/www; }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$ngport" || exit 1

echoport=$(free_port)
"$bin" echo "$echoport" >/dev/null &
pids+=($!)
wait_port "$echoport" || exit 1

# Ours: the serve mode reports its CPU seconds on request.
port=$(free_port)
mkfifo "$tmp/in" "$tmp/out"
"$bin" serve "$port" "127.0.0.1:$ngport" "127.0.0.1:$echoport" <"$tmp/in" >"$tmp/out" &
pids+=($!)
exec 3>"$tmp/in" 4<"$tmp/out"
read -r _ <&4
ours_cpu() { echo cpu >&3; read -r _ c <&4; echo "$c"; }

xport=$(free_port)
nghttpx --conf=/dev/null --frontend="127.0.0.1,$xport;no-tls" --backend="127.0.0.1,$ngport" \
    --backend-connections-per-frontend=5 --workers=1 --log-level=ERROR --accesslog-file=/dev/null \
    --errorlog-file="$tmp/nghttpx.log" &
ngx_pid=$!
pids+=($ngx_pid)
wait_port "$xport" || exit 1

sport=$(free_port)
socat -b 131072 "TCP-LISTEN:$sport,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$echoport" &
pids+=($!)
wait_port "$sport" || exit 1

# One measurement: prints "value cpu_delta".
measure() {  # measure ours|nghttpx URL N M FIELD
    local c0 c1 v
    if [ "$1" = ours ]; then c0=$(ours_cpu); else c0=$(tree_cpu "$ngx_pid"); fi
    v=$(h2load_field "$2" "$3" "$4" "$5")
    if [ "$1" = ours ]; then c1=$(ours_cpu); else c1=$(tree_cpu "$ngx_pid"); fi
    [ -n "$v" ] && echo "$v $(awk -v a="$c0" -v b="$c1" 'BEGIN {printf "%.6f", b - a}')"
}

declare -A rps cpu_req mbps cpu_gib
for who in ours nghttpx; do
    if [ "$who" = ours ]; then base="http://127.0.0.1:$port/kxm"; else base="http://127.0.0.1:$xport"; fi
    r=(); c=(); m=(); g=()
    for _ in $(seq "$repeat"); do
        read -r v d < <(measure "$who" "$base/1k.bin" "$requests" 100 4) || continue
        r+=("$v"); c+=("$(awk -v d="$d" -v n="$requests" 'BEGIN {printf "%.3f", d * 1e6 / n}')")
        read -r v d < <(measure "$who" "$base/big.bin" "$bulk" 1 6) || continue
        m+=("$v"); g+=("$(awk -v d="$d" -v n="$bulk" 'BEGIN {printf "%.3f", d / (n * 52428800 / 1073741824)}')")
    done
    rps[$who]=$(printf '%s\n' "${r[@]:-0}" | median)
    cpu_req[$who]=$(printf '%s\n' "${c[@]:-0}" | median)
    mbps[$who]=$(printf '%s\n' "${m[@]:-0}" | median)
    cpu_gib[$who]=$(printf '%s\n' "${g[@]:-0}" | median)
done

ours_stream=(); socat_stream=()
for _ in $(seq "$repeat"); do
    v=$("$bin" h2tcp "127.0.0.1:$port" /cam/ "$stream_bytes") && ours_stream+=("$v")
    v=$("$bin" tcp "127.0.0.1:$sport" "$stream_bytes") && socat_stream+=("$v")
done
os=$(printf '%s\n' "${ours_stream[@]:-0}" | median)
ss=$(printf '%s\n' "${socat_stream[@]:-0}" | median)

for who in ours nghttpx; do
    echo "small_${who}_req_per_s: ${rps[$who]}"
    echo "small_${who}_cpu_us_per_req: ${cpu_req[$who]}"
    echo "bulk_${who}_MBps: ${mbps[$who]}"
    echo "bulk_${who}_cpu_s_per_GiB: ${cpu_gib[$who]}"
done
echo "connect_ours_MBps: $os"
echo "connect_socat_MBps: $ss"
echo "rps_vs_nghttpx: $(ratio "${rps[ours]}" "${rps[nghttpx]}")"
echo "bulk_vs_nghttpx: $(ratio "${mbps[ours]}" "${mbps[nghttpx]}")"
echo "connect_vs_socat: $(ratio "$os" "$ss")"
exit 0
