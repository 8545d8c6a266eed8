#!/bin/sh
# demo: nq_agent in background mode: supervisor, worker, pid file, stop by SIGTERM
set -eu
agent=$NQ_BUILD/src/nqa/apps/nqa/nq_agent
tmp=$(mktemp -d /tmp/nq_agent_bg_demo.XXXXXX)
pidfile=$tmp/nq_agent.pid
log=$tmp/work/nq_agent.log
cleanup() {
  if [ -s "$pidfile" ]; then kill -TERM "$(cat "$pidfile")" 2>/dev/null || true; sleep 1; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits up to 10 seconds for a shell condition.
wait_for() {
  i=0
  while ! eval "$1"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "gave up waiting for: $1"; return 1; }
    sleep 0.1
  done
}

echo "\$ NQ_AGENT_PIDFILE=$pidfile nq_agent --background -w $tmp/work -d sample.seconds=0"
status=0
NQ_AGENT_PIDFILE=$pidfile "$agent" --background -w "$tmp/work" -d sample.seconds=0 || status=$?
echo "exit status of the starting process: $status (it returns at once; the supervisor runs on)"

wait_for '[ -s "$pidfile" ]'
supervisor=$(cat "$pidfile")
wait_for '[ -n "$(pgrep -P "$supervisor")" ]'
echo
echo "The pid file $pidfile names the supervisor: $supervisor"
echo "Supervisor and worker (one process group, no terminal):"
ps -o pid,ppid,pgid,tty,args -p "$supervisor" -p "$(pgrep -P "$supervisor")"

sleep 1  # the sample's main returns at once; the worker then waits for the stop
echo
echo "\$ kill -TERM $supervisor"
kill -TERM "$supervisor"
wait_for '! kill -0 "$supervisor" 2>/dev/null'

echo
echo "The log in the working folder ($log):"
cat "$log"
echo
if [ -e "$pidfile" ]; then echo "The pid file is still there (unexpected)."; else echo "The pid file is gone."; fi
