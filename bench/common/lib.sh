# Shell helpers of the side-by-side benchmarks (sourced by bench/NAME/run.sh).

# shellcheck source=../../scripts/loopback.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/loopback.sh"

# nginx serving DIR/www (1k.bin and the 50 MiB big.bin made here) on a free port, its files below DIR, started
# with the command prefix PIN (e.g. "taskset -c 2", or ""). Sets ngport; appends its pid to pids.
start_nginx() {  # start_nginx DIR WORKER_CONNECTIONS PIN
    local d=$1
    mkdir -p "$d/www" "$d/logs"
    head -c 1024 /dev/zero | tr '\0' 'k' >"$d/www/1k.bin"
    head -c 52428800 /dev/urandom >"$d/www/big.bin"
    chmod a+x "$d" && chmod -R a+rX "$d/www"  # for nginx's worker; anything else in DIR stays private
    ngport=$(free_port)
    cat >"$d/nginx.conf" <<CONF
worker_processes 1;
error_log $d/logs/error.log;
pid $d/logs/nginx.pid;
events { worker_connections $2; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $d/body; proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fcgi; uwsgi_temp_path $d/uwsgi; scgi_temp_path $d/scgi;
  server { listen 127.0.0.1:$ngport; root $d/www; }
}
CONF
    $3 nginx -p "$d" -c "$d/nginx.conf" -g 'daemon off;' &
    pids+=($!)
    wait_port "$ngport"
}

# Median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }

# "MIN..MAX" of the numbers on standard input.
spread() { sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {if (NR) printf "%s..%s\n", lo, hi; else print "0..0"}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "0"}'; }

# Prints "NAME: MEDIAN" and "NAME_spread: MIN..MAX" of the per-round values given as arguments.
print_ratio() {
    local name=$1
    shift
    echo "$name: $(printf '%s\n' "${@:-0}" | median)"
    echo "${name}_spread: $(printf '%s\n' "${@:-0}" | spread)"
}

# CPU seconds (user + system) of a process and its children, the ended ones included.
tree_cpu() {
    local hz total=0 p
    hz=$(getconf CLK_TCK)
    for p in "$1" $(pgrep -P "$1"); do
        total=$(awk -v t="$total" -v hz="$hz" '{printf "%.6f", t + ($14+$15+$16+$17)/hz}' "/proc/$p/stat" 2>/dev/null || echo "$total")
    done
    echo "$total"
}

# Resident KiB of a process and its children.
tree_rss_kib() {
    local total=0 p v
    for p in "$1" $(pgrep -P "$1"); do
        v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}

# Asks a serve mode a question on the fds W and R; its answer is the first line "KEY VALUE" (log lines may come
# on the same output). Prints VALUE.
ask_serve() {  # ask_serve W R KEY QUESTION
    local k v
    echo "$4" >&"$1"
    while read -r k v <&"$2"; do
        [ "$k" = "$3" ] && { echo "$v"; return 0; }
    done
    return 1
}

# Cores for the pinned rounds (core, load_cores, target_core; all_cores for the others): ours and the
# reference share one, the load generator and the targets get others. BENCH_CORE, BENCH_LOAD_CORES and BENCH_TARGET_CORE override them.
pick_cores() {
    local n
    n=$(nproc)
    all_cores="0-$((n - 1))"
    if [ "$n" -ge 4 ]; then
        core=${BENCH_CORE:-1}
        target_core=${BENCH_TARGET_CORE:-2}
        load_cores=${BENCH_LOAD_CORES:-3,$((n > 4 ? 4 : 3))}
    else
        core=${BENCH_CORE:-0}
        target_core=${BENCH_TARGET_CORE:-$((n - 1))}
        load_cores=${BENCH_LOAD_CORES:-$((n - 1))}
    fi
}

# Sets the cores of a process, all its threads and its children's.
set_cores() {
    local p
    for p in "$1" $(pgrep -P "$1"); do
        taskset -a -p -c "$2" "$p" >/dev/null 2>&1
    done
}
