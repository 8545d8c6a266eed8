#!/bin/sh
# demo: update module: list, fetch and extract the patterns of a sample source from Lua
set -eu
cd "$(dirname "$0")/../.."
build=${NQ_BUILD:-$PWD/build/demo}
work=$(mktemp -d /tmp/nq-update-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

"$build/standins/zourelay/zourelay_mksource" "$work/source"
mkdir "$work/repository"
echo "sample source: $work/source ($(ls "$work/source/packages" | wc -l) packages, described in server.ini)"

LUA_CPATH="$build/src/update/?.so;;" LUA_PATH="$PWD/samples/lua_app/?.lua;;" \
  lua5.2 - "$work/source" "$work/repository" "$work/extracted" <<'LUA'
local source, repository, extracted = ...
local update = require('update')
local step = require('update_step')
local items = assert(step.run(source, repository))

print(string.format('extracting %s (%s) into %s', items.zelk_english.name, items.zelk_english.version, extracted))
local ok, code, message = update.extract(repository, items.zelk_english, extracted)
print('extract:', ok, code, message)
for line in io.popen('cd ' .. extracted .. ' && find . -type f | sort'):lines() do print('  ' .. line) end

print('a repository can be turned plain again; removejx keeps what the function asks for:')
print('removejx:', update.removejx(repository, function(path) return path:find('c22t2213', 1, true) ~= nil end))
for line in io.popen('ls ' .. repository .. '/packages'):lines() do print('  kept ' .. line) end
LUA
