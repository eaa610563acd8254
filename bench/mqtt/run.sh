#!/usr/bin/env bash
# The connector under a flood of inbound twin changes: mosquitto and testedge on loopback, 10,000 desired-property
# changes of about 1 KiB each sent as fast as the edge agent can publish them. Prints the process's peak resident
# memory, its growth during the flood, how many changes reached the feature and how long they took.
# Usage: bench/mqtt/run.sh BUILD_DIR   (bench/run mqtt builds the release configuration and calls this)
set -uo pipefail
build=${1:-build/release}
bin=$build/bench/mqtt/mqtt_bench
[ -x "$bin" ] || { echo "mqtt: $bin not built" >&2; exit 1; }
exec "$bin" "${MQTT_BENCH_MESSAGES:-10000}"
