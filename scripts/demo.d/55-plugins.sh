#!/bin/sh
# demo: nq_agent --install_plugins removes and installs plugin packages beside itself
set -eu
agent_dir=$NQ_BUILD/src/nqa/apps/nqa
samples=$PWD/samples/plugins
demo=$(mktemp -d /tmp/nq_plugins_demo.XXXXXX)
trap 'rm -rf "$demo"' EXIT
bin=$demo/bin
work=$demo/work
mkdir -p "$bin"

# Packages must carry the agent's release numbers (the build constants).
constant() { sed -n "s/^set(NQ_AGENT_VERSION_$1 \\([0-9]*\\))/\\1/p" CMakeLists.txt; }
release=$(constant MAJOR).$(constant MINOR).$(constant PATCH)
build=$(constant BUILD)

# The agent looks for packages in its own folder: run a copy from a scratch one.
# It takes the libraries it links from "lib" beside itself, as installed.
cp "$agent_dir/nq_agent" "$agent_dir/nq_agent.lua" "$bin/"
cp -R "$agent_dir/lib" "$bin/"
# An older plugin is already in place; its removal package names its files.
cp -R "$samples/legacy/." "$bin/"
(cd "$samples/legacy" && zip -qr "$bin/Kit-Legacy-SunOS_5.11-$release-$build.sparc.nqu" .)
# The new plugin, a package for another release, and a left-over core update.
(cd "$samples/sample" && zip -qr "$bin/Kit-Sample-SunOS_5.11-$release-$build.sparc.nqp" .)
(cd "$samples/sample" && zip -qr "$bin/Kit-Other-SunOS_5.11-6.0.0-1.sparc.nqp" .)
echo "left over" >"$bin/Agent-Core-SunOS_5.11-$release-$build.sparc.nqp.done"

listing() { (cd "$bin" && find . -mindepth 1 ! -name nq_agent ! -name nq_agent.lua ! -name 'lib*.so' | sed 's|^\./||' | sort); }

echo "The executable folder before (release $release):"
listing | sed 's/^/  /'

echo
echo "\$ nq_agent -w \$work --install_plugins -d sample.seconds=0"
status=0
"$bin/nq_agent" -w "$work" --install_plugins -d sample.seconds=0 >/dev/null 2>&1 || status=$?
echo "exit status: $status"

echo
echo "What the passes logged in \$work/nq_agent.log (traces of module Appl, warnings):"
grep -E 'Appl: (Removing|  removing|Successfully|Extracting|  extracting)|Warning|Error' "$work/nq_agent.log" |
  sed -e "s|$bin/||g" -e 's/ ([a-z_]*\.cpp:[0-9]* [A-Za-z]*)$//' -e 's/^[0-9: -]*: /  /'

echo
echo "The executable folder after: the legacy files removed (folders stay), the"
echo "sample files installed, its package kept as .done, the Agent-Core left-over"
echo "deleted, the package of another release left for a later start:"
listing | sed 's/^/  /'

echo
echo "The agent events in \$work/agent_events.db (5105 removed, 5102 not installed,"
echo "5101 installed; 5001 is the sample application's own; paths shortened):"
sqlite3 -header -column "$work/agent_events.db" \
  "SELECT event_number AS event, severity, replace(description, '$bin/', '') AS description FROM agent_event ORDER BY id"
