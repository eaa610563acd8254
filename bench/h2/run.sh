#!/usr/bin/env bash
# HTTP/2 benchmark, side by side in one run over loopback TCP:
#  - one stream's MB/s each way through our server and client against a raw TCP copy (same 256 KiB buffers);
#  - requests per second of 1 KiB answers, 100 concurrent streams on one connection, h2load as the client,
#    our in-process handler against nghttpd serving the same 1 KiB file.
# Usage: bench/h2/run.sh BUILD_DIR   (bench/run h2 builds the release configuration and calls this)
set -uo pipefail
build=${1:-build/release}
bin=$build/bench/h2/h2_bench
[ -x "$bin" ] || { echo "h2: $bin not built" >&2; exit 1; }
bytes=${H2_BENCH_BYTES:-1073741824}
repeat=${H2_BENCH_REPEAT:-5}
requests=${H2_BENCH_REQUESTS:-200000}

tmp=$(mktemp -d)
cleanup() {
    [ -n "${ours_pid:-}" ] && kill "$ours_pid" 2>/dev/null
    [ -n "${nghttpd_pid:-}" ] && kill "$nghttpd_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# CPU seconds of a process from /proc (user + system).
proc_cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14+$15)/hz}' "/proc/$1/stat"; }
# Requests per second from h2load's summary; empty if it failed.
h2load_rps() {
    h2load -n "$requests" -c 1 -m 100 "$1" 2>&1 | awk '/^finished in/ {gsub(",", "", $4); print $4}'
}

"$bin" stream "$bytes" "$repeat" | tee "$tmp/stream.txt"

head -c 1024 /dev/zero | tr '\0' 'k' >"$tmp/index.html"
mkdir -p "$tmp/docroot" && cp "$tmp/index.html" "$tmp/docroot/index.html"

# Ours: the serve mode reports its CPU seconds on request.
port=$(free_port)
mkfifo "$tmp/in" "$tmp/out"
"$bin" serve "$port" <"$tmp/in" >"$tmp/out" &
ours_pid=$!
exec 3>"$tmp/in" 4<"$tmp/out"
read -r _ <&4
ours_rps=(); ours_cpu=()
for _ in $(seq "$repeat"); do
    echo cpu >&3; read -r _ c0 <&4
    r=$(h2load_rps "http://127.0.0.1:$port/index.html")
    echo cpu >&3; read -r _ c1 <&4
    [ -n "$r" ] || continue
    ours_rps+=("$r")
    ours_cpu+=("$(awk -v a="$c0" -v b="$c1" -v n="$requests" 'BEGIN {printf "%.3f", (b-a)*1e6/n}')")
done
exec 3>&- 4<&-
wait "$ours_pid" 2>/dev/null; ours_pid=

nport=$(free_port)
nghttpd --no-tls -d "$tmp/docroot" "$nport" >/dev/null 2>&1 &
nghttpd_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null --http2-prior-knowledge "http://127.0.0.1:$nport/index.html" 2>/dev/null && break
    h2load -n 1 -c 1 "http://127.0.0.1:$nport/index.html" >/dev/null 2>&1 && break
    sleep 0.05
done
ng_rps=(); ng_cpu=()
for _ in $(seq "$repeat"); do
    c0=$(proc_cpu "$nghttpd_pid")
    r=$(h2load_rps "http://127.0.0.1:$nport/index.html")
    c1=$(proc_cpu "$nghttpd_pid")
    [ -n "$r" ] || continue
    ng_rps+=("$r")
    ng_cpu+=("$(awk -v a="$c0" -v b="$c1" -v n="$requests" 'BEGIN {printf "%.3f", (b-a)*1e6/n}')")
done
kill "$nghttpd_pid" 2>/dev/null; wait "$nghttpd_pid" 2>/dev/null; nghttpd_pid=

or=$(printf '%s\n' "${ours_rps[@]:-0}" | median)
oc=$(printf '%s\n' "${ours_cpu[@]:-0}" | median)
nr=$(printf '%s\n' "${ng_rps[@]:-0}" | median)
nc=$(printf '%s\n' "${ng_cpu[@]:-0}" | median)
echo "rps_ours_req_per_s: $or"
echo "rps_ours_cpu_us_per_req: $oc"
echo "rps_nghttpd_req_per_s: $nr"
echo "rps_nghttpd_cpu_us_per_req: $nc"

val() { awk -v k="$1:" '$1 == k {print $2}' "$tmp/stream.txt"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "0"}'; }
echo "stream_down_vs_raw: $(ratio "$(val stream_down_MBps)" "$(val stream_raw_MBps)")"
echo "stream_up_vs_raw: $(ratio "$(val stream_up_MBps)" "$(val stream_raw_MBps)")"
echo "rps_vs_nghttpd: $(ratio "$or" "$nr")"
exit 0
