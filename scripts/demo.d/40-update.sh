#!/bin/sh
# demo: update module: fetch the signed patterns of a sample source over HTTPS from Lua, then extract one
set -eu
cd "$(dirname "$0")/../.."
build=${NQ_BUILD:-$PWD/build/demo}
servers=$PWD/tests/support/loopback_servers.py
work=$(mktemp -d /tmp/nq-update-demo.XXXXXX)
cleanup() {
  python3 "$servers" stop --dir "$work/servers" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A signing key, a sample source signed with it, and nginx serving the source
# over HTTPS on a free port of 127.0.0.1, with a CA made on the spot.
signify-openbsd -G -n -p "$work/demo.pub" -s "$work/demo.sec"
mkdir "$work/site"
"$build/src/relay/zourelay_mksource" --sign "$work/demo.sec" "$work/site/source"
python3 "$servers" start --dir "$work/servers" --root "$work/site" --what nginx --lifetime 300 >/dev/null
. "$work/servers/servers.env"
url="https://localhost:$HTTPS_PORT/source/"
echo "sample source: $url ($(ls "$work/site/source/packages" | wc -l) packages, server.ini signed)"

# The repository trusts the signing key and the demonstration's CA.
mkdir "$work/repository"
cp "$work/demo.pub" "$work/repository/trusted.pub"
cp "$CA_FILE" "$work/repository/trusted-ca.pem"

LUA_CPATH="$build/src/update/?.so;;" LUA_PATH="$PWD/samples/lua_app/?.lua;;" \
  lua5.2 - "$url" "$work/repository" "$work/extracted" <<'LUA'
local source, repository, extracted = ...
local update = require('update')
local step = require('update_step')
local items = assert(step.run(source, repository))

print('a second poll finds server.ini unchanged (304) and fetches nothing:')
local again, code, message = update.patterns(repository, {}, source, { jx = true })
print('patterns:', again ~= nil, code, message)

print(string.format('extracting %s (%s) into %s', items.zelk_english.name, items.zelk_english.version, extracted))
local ok, code2, message2 = update.extract(repository, items.zelk_english, extracted)
print('extract:', ok, code2, message2)
for line in io.popen('cd ' .. extracted .. ' && find . -type f | sort'):lines() do print('  ' .. line) end

print('a repository can be turned plain again; removejx keeps what the function asks for:')
print('removejx:', update.removejx(repository, function(path) return path:find('c22t2213', 1, true) ~= nil end))
for line in io.popen('ls ' .. repository .. '/packages'):lines() do print('  kept ' .. line) end
LUA
echo "requests nginx answered (method, path, status):"
cut -f1-3 "$NGINX_ACCESS_LOG" | sed 's/^/  /'
