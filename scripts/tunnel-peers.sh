# Shell helpers shared by the tunnel benchmark and the tunnel demo (source this file): the
# certificates of a test broker and of the connector, the connector's machine store, the test realm and an uplink
# configuration file. Every function reports a failure on standard error and returns non-zero.

# shellcheck source=scripts/loopback.sh
source "$(dirname "${BASH_SOURCE[0]}")/loopback.sh"

# tunnel_certs DIR: DIR/ca.pem (a P-256 root), DIR/srv.pem and srv.key (an RSA server certificate for localhost
# and 127.0.0.1, so that TLS 1.2 works too), DIR/cli.pem and cli.key (the connector's P-256 client certificate).
tunnel_certs() {
    local d=$1
    printf '[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$d/ca.cnf"
    printf '[srv]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$d/srv.cnf"
    printf '[cli]\nextendedKeyUsage=clientAuth\nkeyUsage=critical,digitalSignature\n' >"$d/cli.cnf"
    {
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
            -subj "/CN=Kelvane Tunnel Root" -days 2 -extensions v3 -config <(cat /etc/ssl/openssl.cnf "$d/ca.cnf")
        openssl req -newkey rsa:2048 -nodes -keyout "$d/srv.key" -out "$d/srv.csr" -subj "/CN=localhost"
        openssl x509 -req -in "$d/srv.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
            -out "$d/srv.pem" -extfile "$d/srv.cnf" -extensions srv
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/cli.key" -out "$d/cli.csr" \
            -subj "/CN=connector"
        openssl x509 -req -in "$d/cli.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
            -out "$d/cli.pem" -extfile "$d/cli.cnf" -extensions cli
    } >/dev/null 2>&1 || { echo "tunnel: certificates could not be made" >&2; return 1; }
}

# tunnel_store CERTSTORE_BIN DIR: the connector's machine store DIR/certstore with DIR/cli.pem and its key,
# named in the registry, filled by the operator tool.
tunnel_store() {
    "$1" import -root "$2/certstore" -cert "$2/cli.pem" -key "$2/cli.key" -name tunnel-client -set-client >&2 ||
        { echo "tunnel: the client certificate could not be imported" >&2; return 1; }
}

# tunnel_realm TESTREALM_BIN DIR: starts the test realm (its CA in DIR/realm-ca.pem); sets realm_url and
# realm_pid, and token to a token of user-1.
tunnel_realm() {
    local port
    port=$(free_port)
    "$1" serve --listen "127.0.0.1:$port" --ca-file "$2/realm-ca.pem" >"$2/realm.out" 2>"$2/realm.log" &
    realm_pid=$!
    wait_line "$2/realm.out" ready || return 1
    realm_url="https://127.0.0.1:$port"
    token=$("$1" mint --realm "$realm_url" --ca-file "$2/realm-ca.pem" --sub user-1 --sid tunnel \
        --email user-1@example.test) || { echo "tunnel: no token" >&2; return 1; }
}

# tunnel_uplink DIR BROKER_PORT REALM_URL TARGET...: DIR/uplink.json, an enabled uplink to the broker at
# localhost:BROKER_PORT that trusts DIR/ca.pem and lets user-1 of the realm reach each named target.
tunnel_uplink() {
    local d=$1 port=$2 realm=$3 rules="" t ca
    shift 3
    ca=$(openssl x509 -in "$d/ca.pem" -outform der | base64 -w0)
    for t in "$@"; do
        [ -n "$rules" ] && rules="$rules,"
        rules="$rules\"$t\":{\"targets\":{\"$t\":{\"paths\":[\"*\"]}},\"claims\":[{\"path\":\"\$.sub\",\"values\":[\"user-1\"]}]}"
    done
    cat >"$d/uplink.json" <<JSON
{"enabled":true,"remoteAddress":"https://localhost:$port",
 "trustedCAs":[{"certificate":"$ca","store":{"storeLocation":"","storeName":""}}],
 "access":{"realm":"$realm","rules":{$rules}}}
JSON
}
