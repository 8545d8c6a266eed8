#!/bin/sh
# demo: quarantine copy throttle (qtn_query over libqtnthrottle)
set -eu
tool="$NQ_BUILD/src/copy_dedup/qtn_query"
dir=$(mktemp -d /tmp/qtn_demo.XXXXXX)
trap 'rm -rf "$dir"' EXIT
d1=$(printf 'quarantined file contents' | sha1sum | cut -c1-40)
d2=$(printf 'quarantined file path' | sha1sum | cut -c1-40)
run() { echo "\$ qtn_query $dir/ $d1 $d2 2 report.pdf 10"; "$tool" "$dir/" "$d1" "$d2" 2 report.pdf 10 || true; }

echo "First query: no copy yet, a meta file is written"
out=$(run); echo "$out"
name=${out##* }
echo "meta file $name.meta (check value, reserved, big-endian seconds):"
od -A d -t x1 "$dir/$name.meta"

echo
echo "The caller stores the copy as $name.qtn; the next query finds it recent"
echo "quarantined file contents" > "$dir/$name.qtn"
run

echo
echo "An hour later (meta file aged by hand) the copy is due for renewal"
old=$(( $(date +%s) - 3600 ))
check=$(( ((old >> 32) ^ (old & 0xFFFFFFFF) ^ 0x5A3C96E1) & 0xFFFFFFFF ))
be() { # be VALUE BYTES: VALUE as BYTES big-endian bytes
  i=$(( $2 - 1 ))
  while [ $i -ge 0 ]; do printf "\\$(printf %o $(( ($1 >> (8 * i)) & 255 )))"; i=$((i - 1)); done
}
{ be $check 4; be 0 4; be $old 8; } > "$dir/$name.meta"
run
echo "files: $(ls "$dir" | tr '\n' ' ')"
