# Shell helpers for peers on loopback (source this file): a free port, and waits for a listener or a line. Each
# wait reports a failure on standard error and returns non-zero.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {  # wait_port PORT: until something listens on 127.0.0.1:PORT (10 s)
    for _ in $(seq 200); do
        (exec 5<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on 127.0.0.1:$1" >&2
    return 1
}

wait_line() {  # wait_line FILE TEXT: until a line of FILE contains TEXT (60 s)
    for _ in $(seq 1200); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "no '$2' in $1" >&2
    return 1
}
