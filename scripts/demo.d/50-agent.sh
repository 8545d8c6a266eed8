#!/bin/sh
# demo: nq_agent runs the sample Lua application in the foreground
set -eu
agent_dir=$NQ_BUILD/src/nqa/apps/nqa
agent=$agent_dir/nq_agent
work=$(mktemp -d /tmp/nq_agent_demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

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
echo "The sample application's update step: list a sample source and fetch its"
echo "patterns with the update module (found through --lua_cpath):"
"$NQ_BUILD/standins/zourelay/zourelay_mksource" "$work/source" >/dev/null
mkdir "$work/repository"
echo "\$ nq_agent -w $work/work -c '$NQ_BUILD/src/update/?.so' -d sample.seconds=0 -- update $work/source $work/repository"
status=0
"$agent" -w "$work/work" -c "$NQ_BUILD/src/update/?.so" -d sample.seconds=0 \
  -- update "$work/source" "$work/repository" || status=$?
echo "exit status: $status"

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
