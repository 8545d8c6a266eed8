#!/bin/sh
# qtn_query end to end: the three answers of one copy's life, and its errors.
set -u
tool=$1
dir=$(mktemp -d /tmp/qtn_query.XXXXXX)
trap 'rm -rf "$dir"' EXIT
d1=000102030405060708090a0b0c0d0e0f10111213
d2=1415161718191A1B1C1D1E1F2021222324252627
name=B7EEBA6370B87B7CFE9CE256227B1514DD61228C
fail=0
expect() { # expect WANT_STATUS WANT_OUTPUT_PREFIX -- args
  want_rc=$1 want_out=$2; shift 2
  out=$("$tool" "$@" 2>&1); rc=$?
  case $out in
    "$want_out"*) [ "$rc" = "$want_rc" ] || { echo "FAIL: $* -> rc $rc, want $want_rc"; fail=1; } ;;
    *) echo "FAIL: $* -> '$out', want '$want_out...'"; fail=1 ;;
  esac
}
expect 1 "QCF_E_QTN_MISSING $name" "$dir/" $d1 $d2 3 sample.exe 10
[ "$(wc -c < "$dir/$name.meta")" = 16 ] || { echo "FAIL: meta file is not 16 bytes"; fail=1; }
: > "$dir/$name.qtn"
expect 0 "QCF_S_RECENT $name" "$dir/" $d1 $d2 3 sample.exe 10
expect 1 "QCF_E_INVALID_PARAMETER" "$dir/" $d1 $d2 5 sample.exe 10
expect 2 "qtn_query: DIGEST1 must be 40 hexadecimal digits" "$dir/" 00zz $d2 3 x 10
expect 2 "qtn_query: KIND must be a number" "$dir/" $d1 $d2 -1 x 10
expect 2 "qtn_query: MINUTES must be a number" "$dir/" $d1 $d2 1 x 10m
expect 2 "usage: qtn_query" "$dir/"
expect 0 "usage: qtn_query" --help
exit $fail
