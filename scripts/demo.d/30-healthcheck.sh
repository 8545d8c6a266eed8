#!/bin/sh
# demo: Health-check engine: service checks, events, fail-open and the state file
# A small host loads libquolm_healthcheck, registers a file service and a
# loopback TCP service, breaks and mends them, and prints the library's events
# and the bytes of "health_state" as they change. Runs in a temporary folder.
set -eu
work=$(mktemp -d "${TMPDIR:-/tmp}/hc_demo.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
demo="$NQ_BUILD/standins/hc_host/hc_demo"
cd "$work"
"$demo"
echo "health_state after exit: $(od -An -tx1 health_state | tr -s ' ')"
