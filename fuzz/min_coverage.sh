#!/bin/sh
# min_coverage.sh MIN FUZZER [ARGS...]
# Runs FUZZER over its starting inputs only (-runs=0) and fails unless the
# coverage it reports reaches MIN edges. A target whose code under test was
# built without the fuzzer's instrumentation reports only its own few edges,
# so the fuzzer would run blind while looking busy.
set -eu
min=$1
shift
out=$("$@" -runs=0 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
cov=$(printf '%s\n' "$out" | sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' | tail -n 1)
echo "coverage at start: ${cov:-none} edges (at least $min wanted)"
[ -n "$cov" ] && [ "$cov" -ge "$min" ]
