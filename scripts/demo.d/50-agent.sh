#!/bin/sh
# demo: nq_agent runs the sample Lua application in the foreground
set -eu
agent_dir=$NQ_BUILD/src/nqa/apps/nqa
agent=$agent_dir/nq_agent
servers=$(cd "$(dirname "$0")/../.." && pwd)/tests/support/loopback_servers.py
work=$(mktemp -d /tmp/nq_agent_demo.XXXXXX)
cleanup() {
  python3 "$servers" stop --dir "$work/servers" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

echo "\$ nq_agent --help   (first lines)"
"$agent" --help 2>&1 | head -n 6 || true

# The local configuration file in the working folder: trace only the
# command-line module (the default also traces the application's own steps).
mkdir -m 700 "$work/work"
printf 'Trace=Cmd\nDumpLevel=0\n' >"$work/work/nq_agent.ini"
echo
echo "\$ cat $work/work/nq_agent.ini"
cat "$work/work/nq_agent.ini"

echo
echo "\$ nq_agent -w $work/work -d sample.seconds=1 -- hello world"
status=0
"$agent" -w "$work/work" -d sample.seconds=1 -- hello world || status=$?
echo "exit status: $status"

echo
echo "The sample application's update step: a signing key, the sample source"
echo "signed with it, served by nginx over HTTPS on a free port of 127.0.0.1 (with"
echo "a CA made on the spot), and a repository that trusts the key and the CA:"
signify-openbsd -G -n -p "$work/demo.pub" -s "$work/demo.sec"
mkdir "$work/site"
"$NQ_BUILD/src/relay/zourelay_mksource" --sign "$work/demo.sec" "$work/site/signed" >/dev/null
"$NQ_BUILD/src/relay/zourelay_mksource" "$work/site/unsigned" >/dev/null
python3 "$servers" start --dir "$work/servers" --root "$work/site" --what nginx --lifetime 300 >/dev/null
. "$work/servers/servers.env"
mkdir "$work/repository"
cp "$work/demo.pub" "$work/repository/trusted.pub"
cp "$CA_FILE" "$work/repository/trusted-ca.pem"
ls "$work/repository"
url="https://localhost:$HTTPS_PORT/signed/"
echo
echo "\$ nq_agent -w $work/work -c '$NQ_BUILD/src/update/?.so' -d sample.seconds=0 -d sample.httpslevel=2 -- update $url $work/repository"
status=0
"$agent" -w "$work/work" -c "$NQ_BUILD/src/update/?.so" -d sample.seconds=0 -d sample.httpslevel=2 \
  -- update "$url" "$work/repository" || status=$?
echo "exit status: $status"
echo "$(ls "$work/repository/packages" | wc -l) packages in $work/repository/packages"

echo
echo "The same source without server.ini.sig is refused before any package is asked for:"
url="https://localhost:$HTTPS_PORT/unsigned/"
mkdir "$work/repository2"
cp "$work/demo.pub" "$work/repository2/trusted.pub"
cp "$CA_FILE" "$work/repository2/trusted-ca.pem"
echo "\$ nq_agent -w $work/work -c '$NQ_BUILD/src/update/?.so' -d sample.seconds=0 -- update $url $work/repository2"
status=0
"$agent" -w "$work/work" -c "$NQ_BUILD/src/update/?.so" -d sample.seconds=0 \
  -- update "$url" "$work/repository2" || status=$?
echo "exit status: $status"
echo "requests nginx answered (method, path, status), packages counted:"
cut -f1-3 "$NGINX_ACCESS_LOG" | grep -v '/packages/' | sed 's/^/  /'
for source in signed unsigned; do
  echo "  GET /$source/packages/...: $(grep -c "/$source/packages/" "$NGINX_ACCESS_LOG" || true) requests"
done
python3 "$servers" stop --dir "$work/servers" >/dev/null

echo
echo "A working folder that does not exist yet is created owner-only:"
"$agent" -w "$work/new/work" -d sample.seconds=0 >/dev/null 2>&1
ls -ld "$work/new" "$work/new/work" | awk '{print $1, $NF}'

echo
echo "\$ nq_agent --no-such-option"
status=0
"$agent" --no-such-option >/dev/null 2>&1 || status=$?
echo "exit status: $status (usage error)"

echo
echo "Unit tests of a Lua script under LuaUnit (--unittest):"
cat >"$work/test_sample.lua" <<'LUA'
TestSample = {}
function TestSample:testVersionIsKnown()
  local lu = require('luaunit')
  lu.assertNotNil(dom:get('app.version'))
end
LUA
status=0
"$agent" -w "$work/work" -d sample.seconds=0 -u "$work/test_sample.lua" || status=$?
echo "exit status: $status"

echo
echo "The sample module's own tests (tests/test_nq_agent.lua beside the program):"
status=0
"$agent" -w "$work/work" -u "$agent_dir/tests/test_nq_agent.lua" >"$work/sample_tests.txt" 2>/dev/null || status=$?
grep -E '^(Ran|OK|FAIL)' "$work/sample_tests.txt" || true
echo "exit status: $status (the number of failed tests)"
