#!/bin/sh
# demo: relay tiers: a site repository serves the agents below it, and a new pattern version reaches them as a binary patch
set -eu
cd "$(dirname "$0")/../.."
build=${NQ_BUILD:-$PWD/build/demo}
servers=$PWD/tests/support/loopback_servers.py
work=$(mktemp -d /tmp/nq-tiers-demo.XXXXXX)
cleanup() {
  python3 "$servers" stop --dir "$work/servers" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Two versions of a 10 MiB pattern package, 2% apart, and nginx serving both
# the origin and the site repository A (but never A's .relay folder).
mkdir "$work/site"
"$build/src/relay/zourelay_mksource" --series 2 "$work/site/origin" >/dev/null
mkdir "$work/site/A" "$work/B"
python3 "$servers" start --dir "$work/servers" --root "$work/site" --what nginx --lifetime 300 >/dev/null
. "$work/servers/servers.env"
base="http://127.0.0.1:$HTTP_PORT"
echo "origin: $base/origin/v1/ and $base/origin/v2/"
echo "site repository A: $work/site/A, served as $base/A/"

LUA_CPATH="$build/src/update/?.so;;" lua5.2 - "$base" "$work/site/A" "$work/B" <<'LUA'
local base, A, B = ...
local update = require('update')
local moved
local function run(label, repository, source, options)
  options.jx = true
  options.downloadend = function(e) moved = e.finished end
  moved = 0
  local result, code, message = update.everything(repository, { 'c1t1' }, source, options)
  assert(result, message)
  print(string.format('  %-44s %9d bytes moved', label, moved))
  return moved
end
local siteOptions = function() return { keepcount = 1, buildpatch = true, diffcount = 1 } end
print('the first version reaches A from the origin, then B from A:')
run('A <- origin v1', A, base .. '/origin/v1/', siteOptions())
local full = run('B <- A (v1, whole package)', B, base .. '/A/', {})
print('the second version: A keeps v1 and builds a patch v1 -> v2;')
run('A <- origin v2 (whole package)', A, base .. '/origin/v2/', siteOptions())
local lines = {}
for line in io.lines(A .. '/server.ini') do lines[#lines + 1] = line end
for k, line in ipairs(lines) do
  if line == '[patch]' then for j = k, k + 5 do print('    ' .. lines[j]) end end
end
print('B holds v1 and takes the patch from A:')
local patched = run('B <- A (v2 by patch)', B, base .. '/A/', {})
print(string.format('bytes moved by patch against the full package: %d / %d = %.3f', patched, full, patched / full))
LUA
echo "B's package and the origin's v2 are the same bytes:"
cmp "$work/B/packages/"*v1000002*.zip "$work/site/origin/v2/packages/"*.zip && echo "  identical"
echo "requests nginx answered for A (method, path, status, bytes):"
grep '/A/' "$NGINX_ACCESS_LOG" | cut -f1-4 | sed 's/^/  /'
echo "A's private folder is refused: $(curl -s -o /dev/null -w '%{http_code}' "$base/A/.relay/lock")"
