#!/usr/bin/env bash
# Token checks per second on one core: IsAuthorized of a cached token, and of fresh tokens next to a bare
# OpenSSL EVP verification of the same tokens (RS256 on RSA-2048, ES256 on P-256), against the test realm.
# The last lines are cached_ns (nanoseconds per cached check) and fresh_vs_openssl (bare ÷ ours in time per
# check for RS256; higher is better).
# Usage: bench/auth/run.sh BUILD_DIR   (bench/run auth builds the release configuration and calls this)
set -uo pipefail
build=${1:-build/release}
bin=$build/bench/auth/auth_bench
[ -x "$bin" ] || { echo "auth: $bin not built" >&2; exit 1; }
"$bin" "${AUTH_BENCH_FRESH:-2000}" "${AUTH_BENCH_CACHED:-1000000}"
