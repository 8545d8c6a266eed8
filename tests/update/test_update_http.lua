-- The update module against sources on web servers, through update.so: a
-- signed source over HTTPS, fetched directly and through a proxy that wants
-- credentials. The loopback servers come from the ctest fixture
-- (NQ_LOOPBACK_ENV names their state file); ZOURELAY_MKSOURCE names the
-- source generator (run through NQ_TARGET_RUN, the emulator, when set) and
-- SIGNIFY Debian's signify.
local lu = require('luaunit')
local update = require('update')

local MKSOURCE = assert(os.getenv('ZOURELAY_MKSOURCE'), 'ZOURELAY_MKSOURCE not set')
local SIGNIFY = assert(os.getenv('SIGNIFY'), 'SIGNIFY not set')
local TARGET_RUN = os.getenv('NQ_TARGET_RUN')
local ENV = {}
for line in io.lines((assert(os.getenv('NQ_LOOPBACK_ENV'), 'NQ_LOOPBACK_ENV not set'))) do
  local key, value = line:match('^([^=]+)=(.*)$')
  if key then ENV[key] = value end
end

local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
local function sh(command) assert(os.execute(command), command) end
local function read(path)
  local f = assert(io.open(path, 'rb'))
  local s = f:read('*a')
  f:close()
  return s
end
local function write(path, text)
  local f = assert(io.open(path, 'wb'))
  f:write(text)
  f:close()
end

local work = os.tmpname()
os.remove(work)
sh('mkdir -p ' .. quote(work))
local name = work:match('[^/]+$')
local site = ENV.SITE_ROOT .. '/' .. name
sh(quote(SIGNIFY) .. ' -G -n -p ' .. quote(work .. '/k.pub') .. ' -s ' .. quote(work .. '/k.sec'))
sh((TARGET_RUN and quote(TARGET_RUN) .. ' ' or '') .. quote(MKSOURCE) .. ' --sign ' .. quote(work .. '/k.sec') .. ' ' .. quote(site))
local URL = 'https://localhost:' .. ENV.HTTPS_PORT .. '/' .. name .. '/'
local PRODUCTS = { 'c1t1', 'c1t2' }

local count = 0
-- A repository that trusts the signing key and the test servers' CA.
local function repository()
  count = count + 1
  local dir = work .. '/repo' .. count
  sh('mkdir -p ' .. quote(dir))
  write(dir .. '/trusted.pub', read(work .. '/k.pub'))
  write(dir .. '/trusted-ca.pem', read(ENV.CA_FILE))
  return dir
end

TestHttps = {}

function TestHttps.testPatternsOverHttpsSigned()
  local repo = repository()
  local result, code, message = update.patterns(repo, PRODUCTS, URL, { jx = true })
  lu.assertEquals({ code, message }, { 1, 'success' })
  lu.assertIsTable(result.zelk_english)
  local ok, xcode = update.extract(repo, result.zelk_english, work .. '/extracted')
  lu.assertEquals({ ok, xcode }, { true, 1 })
end

function TestHttps.testUntrustedSignatureIsRefused()
  local repo = repository()
  sh(quote(SIGNIFY) .. ' -G -n -p ' .. quote(work .. '/o.pub') .. ' -s ' .. quote(work .. '/o.sec'))
  write(repo .. '/trusted.pub', read(work .. '/o.pub'))
  local result, code, message = update.list(repo, PRODUCTS, URL)
  lu.assertEquals({ result, code, message }, { nil, -23, 'server.ini signature missing or not trusted' })
end

function TestHttps.testHttpsLevelRefusesPlainHttp()
  local plain = 'http://127.0.0.1:' .. ENV.HTTP_PORT .. '/' .. name .. '/'
  local result, code, message = update.list(repository(), PRODUCTS, plain, { httpslevel = 1 })
  lu.assertEquals({ result, code, message }, { nil, -22, 'HTTPS required by httpslevel' })
end

function TestHttps.testProxyCredentialsStayPrivate()
  local secret = read(ENV.AUTH_PROXY_CREDENTIALS_FILE):match(':(.-)%s*$')
  local proxy = { type = 0, host = '127.0.0.1', port = tonumber(ENV.AUTH_PROXY_PORT), user = ENV.AUTH_PROXY_USER }
  local result, code, message = update.list(repository(), PRODUCTS, { { url = URL, proxy = proxy } })
  lu.assertEquals({ result, code }, { nil, -20 })
  lu.assertEquals(message, 'proxy refused the connection or needs credentials')
  proxy.password = secret
  local repo = repository()
  result, code = update.everything(repo, PRODUCTS, { { url = URL, proxy = proxy } }, { jx = true })
  lu.assertEquals(code, 1)
  lu.assertIsTable(result.zelk_english)
  local found = os.execute('grep -r -q -F -e ' .. quote(secret) .. ' ' .. quote(repo))
  lu.assertFalse(found == true or found == 0, 'the proxy password was written into the repository')
end

local rc = lu.LuaUnit.run()
os.execute('rm -rf ' .. quote(work) .. ' ' .. quote(site))
os.exit(rc, true)
