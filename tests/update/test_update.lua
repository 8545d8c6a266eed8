-- Tests of the update module through Lua, against sample sources written by
-- zourelay_mksource. Run: nq_lua_host test_update.lua (or lua5.2) with
-- LUA_CPATH finding update.so and ZOURELAY_MKSOURCE naming the generator.
local lu = require('luaunit')
local update = require('update')

local MKSOURCE = assert(os.getenv('ZOURELAY_MKSOURCE'), 'ZOURELAY_MKSOURCE not set')
local MARKER = '[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n'
local PRODUCTS = { 'c1t1', 'c1t2' }

local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
local function sh(command) assert(os.execute(command), command) end
local created = {}
local function tmpdir()
  local path = os.tmpname()
  os.remove(path)
  sh('mkdir -p ' .. quote(path))
  created[#created + 1] = path
  return path
end
local function exists(path)
  local f = io.open(path, 'rb')
  if f then f:close() end
  return f ~= nil
end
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
local function ls(dir)
  local names = {}
  local p = io.popen('ls -A ' .. quote(dir) .. ' 2>/dev/null')
  for line in p:lines() do names[#names + 1] = line end
  p:close()
  table.sort(names)
  return names
end
local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end
-- A repository folder holding the given files.
local function repository(files)
  local dir = tmpdir()
  sh('mkdir -p ' .. quote(dir .. '/packages'))
  for name, text in pairs(files or {}) do write(dir .. '/' .. name, text) end
  return dir
end
local function errorOf(f, ...)
  local ok, err = pcall(f, ...)
  lu.assertFalse(ok, 'expected an error')
  return err
end

local SRC = tmpdir() .. '/source'
sh(quote(MKSOURCE) .. ' ' .. quote(SRC))
local NOPAT = tmpdir() .. '/source'
sh(quote(MKSOURCE) .. ' --no-patterns ' .. quote(NOPAT))
local BIG = tmpdir() .. '/source'
sh(quote(MKSOURCE) .. ' --components 1 --size 600000 ' .. quote(BIG))

-- Identifiers ------------------------------------------------------------

TestIdentifiers = {}

function TestIdentifiers.testParsedItems()
  local cases = {
    { 'c3t4', { klass = 3, type = 4, language = -1, platform = -1, region = -1, oem = -1,
      name = 'c3t4l-1p-1r-1o-1', extract = 'c3t4v0.0.0l-1p-1r-1o-1', version = '0.000.00',
      friendly = 'zelk_unknown' } },
    { 'c3t4l1p2r3o4', { language = 1, platform = 2, region = 3, oem = 4, name = 'c3t4l1p2r3o4' } },
    { 'c3t4o4r3p2l1', { language = 1, platform = 2, region = 3, oem = 4 } },
    { 'c3t4l1l2', { language = 2 } },
    { 'ct', { klass = 0, type = 0, name = 'c0t0l-1p-1r-1o-1' } },
    { 'c3t4l-', { language = 0 } },
    { 'c3t4l-7', { language = -7 } },
    { 'c3t4v1.12345', { extract = 'c3t4v1.1234.0l-1p-1r-1o-1' } },
    { 'c3t4v1.5', { extract = 'c3t4v1.5000.0l-1p-1r-1o-1' } },
    { 'c3t4v1.05', { extract = 'c3t4v1.0500.0l-1p-1r-1o-1' } },
    { 'c3t4v1.0005', { extract = 'c3t4v1.0005.0l-1p-1r-1o-1' } },
    { 'c3t4v2.5.3.9l1', { extract = 'c3t4v2.5000.3l1p-1r-1o-1' } },
    { 'c3t4v', { extract = 'c3t4v0.0.0l-1p-1r-1o-1' } },
    { 'c22t2213', { friendly = 'nqru' } },
    { 'c2t2213', { friendly = nil } },
    { 'c3t4l2', { friendly = 'zelk_china' } },
    { 'c3t1207992320l4', { friendly = 'murv_japan' } },
    { 'c3t1207992320', { friendly = 'murv_unknown' } },
  }
  for _, case in ipairs(cases) do
    if type(case[1]) == 'string' then
      local item = update.tocomponent(case[1])
      lu.assertIsTable(item, case[1])
      for field, expected in pairs(case[2]) do
        lu.assertEquals(item[field], expected, case[1] .. ' ' .. field)
      end
      if case[2].friendly == nil and case[1] == 'c2t2213' then lu.assertNil(item.friendly) end
    end
  end
end

function TestIdentifiers.testErrors()
  local cases = {
    { 'c3t4v1.123456', 'minor version too large' },
    { 'c3t4l1p2r3o4l5', 'too many fields' },
    { 'c3t4l1p2r3o4x', 'invalid field' },
    { 'x3t4', 'invalid product class' },
    { '', 'invalid product class' },
    { 'c3x4', 'invalid product type' },
    { 'c3', 'invalid product type' },
    { 'c3t4q1', 'invalid field' },
    { 'c3t4lx', 'invalid field' },
    { 'c3t4v1.5x', 'invalid field' },
    { 42, 'invalid product class' },
    { nil, 'expected product id string' },
    { {}, 'expected product id string' },
  }
  for _, case in ipairs(cases) do
    for _, f in ipairs({ update.tocomponent, update.toproduct }) do
      local err = errorOf(f, case[1])
      lu.assertStrContains(err, 'bad argument #1')
      lu.assertStrContains(err, '(' .. case[2] .. ')')
    end
  end
end

function TestIdentifiers.testMinusTenHidesTheItem()
  lu.assertNil(update.tocomponent('c3t4l-10'))
  lu.assertNil(update.tocomponent('c3t4o-10'))
  lu.assertEquals(select('#', update.tocomponent('c3t4r-10')), 1)
end

function TestIdentifiers.testExtractTextParsesBack()
  for _, id in ipairs({ 'c3t4', 'c3t4v1.5', 'c2t1207960066v9.085.1234.77l1p2r3o4', 'c22t2213v1.23.5', 'c1t1v0.9999.4294967295' }) do
    local item = update.tocomponent(id)
    local again = update.tocomponent(item.extract)
    lu.assertEquals(again, item, id)
  end
end

-- The three writers ------------------------------------------------------

TestWriters = {}

function TestWriters.testNameExtractAndProductTexts()
  local cases = {
    -- id, component name, extract text, product text
    { 'c3t4', 'c3t4l-1p-1r-1o-1', 'c3t4v0.0.0l-1p-1r-1o-1', 'c3t4v0.0.0l-1p-1r-1o-1' },
    { 'c3t4v1.5l1', 'c3t4l1p-1r-1o-1', 'c3t4v1.5000.0l1p-1r-1o-1', 'c3t4v1.5.0l1p-1r-1o-1' },
    { 'c3t4v1.05', 'c3t4l-1p-1r-1o-1', 'c3t4v1.0500.0l-1p-1r-1o-1', 'c3t4v1.05.0l-1p-1r-1o-1' },
    { 'c3t4v1.0005.7', 'c3t4l-1p-1r-1o-1', 'c3t4v1.0005.7l-1p-1r-1o-1', 'c3t4v1.0005.7l-1p-1r-1o-1' },
    { 'c3t4v1.123', 'c3t4l-1p-1r-1o-1', 'c3t4v1.1230.0l-1p-1r-1o-1', 'c3t4v1.123.0l-1p-1r-1o-1' },
    { 'c7t8v2.5.3l1p2r3o4', 'c7t8l1p2r3o4', 'c7t8v2.5000.3l1p2r3o4', 'c7t8v2.5.3l1p2r3o4' },
    { 'c3t4l-', 'c3t4l0p-1r-1o-1', 'c3t4v0.0.0l0p-1r-1o-1', 'c3t4v0.0.0l0p-1r-1o-1' },
  }
  for _, case in ipairs(cases) do
    local item = update.tocomponent(case[1])
    lu.assertEquals(item.name, case[2], case[1])
    lu.assertEquals(item.extract, case[3], case[1])
    lu.assertEquals(update.toproduct(case[1]), case[4], case[1])
  end
end

function TestWriters.testProductTextUsesStringFormat()
  local saved = string.format
  local seen
  string.format = function(pattern, ...)
    seen = pattern
    return saved(pattern, ...)
  end
  local ok, text = pcall(update.toproduct, 'c3t4v1.5l1')
  string.format = saved
  lu.assertTrue(ok)
  lu.assertEquals(text, 'c3t4v1.5.0l1p-1r-1o-1')
  lu.assertEquals(seen, 'c3t4v%sl1p-1r-1o-1')
end

-- Version texts ----------------------------------------------------------

TestVersions = {}

function TestVersions.testDisplayTexts()
  local cases = {
    { 'c3t4v1234567', '12.345.67' },
    { 'c3t4v0', '0.000.00' },
    { 'c3t536870944v1234567', '12.345.67' },
    { 'c3t1073741840v1234', '12.34' },
    { 'c3t67108864v1234', '1.234' },
    { 'c3t67108865v1234', '1.234' },
    { 'c3t1207959808v123456', '1.23456' },
    { 'c3t1208222081v123456789', '12.34567.89' },
    { 'c3t2048v42', '42' },
    { 'c3t4v12.34', '12.34' },              -- a minor: not a pattern number
    { 'c3t4v12.0.3', '12.0.3' },
    { 'c2t1207960066v9.085.1234', '9.850.1234' },
    { 'c2t1207960066v9.0005', '9.500' },
    { 'c2t1207960104v1.001', '1.100' },      -- minor 10, written from the left
    { 'c2t1207960067v1', '1.000' },
    { 'c2t1207960101v1.1234', '1.1234' },
    { 'c2t99v9.0005', '9.0005' },            -- not an engine type
    { 'c22t2213v1.23.5', '1.230.5' },
    { 'c22t2213v1.001', '1.001' },
    { 'c1t1v1.5', '1.5' },
    { 'c1t1v1.123', '1.123' },
    { 'c1t1v1.0005', '1.0005' },
    { 'c1t1v1', '1.0' },
  }
  for _, case in ipairs(cases) do
    lu.assertEquals(update.tocomponent(case[1]).version, case[2], case[1])
  end
end

-- Module, status and ok --------------------------------------------------

TestModule = {}

function TestModule.testTableHoldsTheThirteenFunctions()
  local names = {}
  for name, value in pairs(update) do
    lu.assertIsFunction(value, name)
    names[#names + 1] = name
  end
  table.sort(names)
  lu.assertEquals(names, { 'components', 'everything', 'extract', 'list', 'ok', 'patterns',
    'patternsExceptZelk', 'removejx', 'shutdown', 'startup', 'tocomponent', 'toproduct', 'version' })
end

function TestModule.testVersionAndStatusTriples()
  lu.assertEquals(select('#', update.version()), 3)
  local v, code, message = update.version()
  lu.assertEquals(v.string, string.format('%d.%d.%d', v.major, v.minor, v.build))
  lu.assertIsNumber(v.revision)
  lu.assertEquals(code, 1)
  lu.assertEquals(message, 'success')
  local ok, code2, message2 = update.startup()
  lu.assertEquals({ ok, code2, message2 }, { true, 1, 'success' })
end

function TestModule.testShutdownStopsTheRelayUntilStartup()
  lu.assertTrue((update.shutdown()))
  local result, code, message = update.list(repository(), PRODUCTS, SRC)
  update.startup()
  lu.assertNil(result)
  lu.assertEquals(code, -2)
  lu.assertEquals(message, 'relay library not started')
  lu.assertIsTable((update.list(repository(), PRODUCTS, SRC)))
end

function TestModule.testOk()
  local cases = {
    { 1, true }, { '7', true }, { 2 ^ 32 + 1, true }, { 1.9, true },
    { 0, false }, { -4, false }, { nil, false }, { 'x', false }, { 2 ^ 32, false },
    { 2 ^ 31, false }, { {}, false }, { 0.5, false },
  }
  for _, case in ipairs(cases) do
    lu.assertEquals(update.ok(case[1]), case[2], tostring(case[1]))
  end
end

-- Argument, product, source and option errors ----------------------------

TestArguments = {}

function TestArguments.testRepositoryPathIsRequired()
  for _, name in ipairs({ 'list', 'everything', 'patterns', 'patternsExceptZelk', 'components', 'removejx' }) do
    local err = errorOf(update[name], nil, PRODUCTS, SRC)
    lu.assertStrContains(err, 'bad argument #1')
    lu.assertStrContains(err, 'expected repository path')
  end
  lu.assertStrContains(errorOf(update.extract, {}, 'c3t4', '/tmp'), 'expected repository path')
end

function TestArguments.testExtractArguments()
  -- The destination is checked before anything else.
  local err = errorOf(update.extract, nil, 'garbage', nil)
  lu.assertStrContains(err, 'bad argument #3')
  lu.assertStrContains(err, 'expected destination directory')
  err = errorOf(update.extract, repository(), 'x', '/tmp')
  lu.assertStrContains(err, 'bad argument #2')
  lu.assertStrContains(err, 'invalid product class')
  err = errorOf(update.extract, repository(), { extract = 'c3t4q' }, '/tmp')
  lu.assertStrContains(err, 'invalid field')
end

function TestArguments.testRemovejxKeepMustBeAFunction()
  local err = errorOf(update.removejx, repository(), 5)
  lu.assertStrContains(err, 'bad argument #2')
  lu.assertStrContains(err, 'expected function')
end

function TestArguments.testProductSourceAndOptionErrors()
  local cases = {
    { true, nil, nil, 'expected products' },
    { { 'c3t4', 'x1' }, nil, nil, 'invalid product class' },
    { { 'c3t4', 5 }, nil, nil, 'invalid product class' },
    { 'c3', nil, nil, 'invalid product type' },
    { PRODUCTS, true, nil, 'expected sources' },
    { PRODUCTS, SRC, 5, 'not a table of options' },
    { PRODUCTS, SRC, { [true] = 1 }, 'options must be named' },
    { PRODUCTS, SRC, { progress = true }, 'progress must be a function' },
    { PRODUCTS, SRC, { downloadend = 'x' }, 'downloadend must be a function' },
    { PRODUCTS, SRC, { maxbandwidth = 'fast' }, 'maxbandwidth must be a integer' },
    { PRODUCTS, SRC, { keepcount = {} }, 'keepcount must be a integer' },
    { PRODUCTS, SRC, { buildpatch = 1 }, 'buildpatch must be a boolean' },
    { PRODUCTS, SRC, { enable_check_file_type_blacklist = 'yes' }, 'enable_check_file_type_blacklist must be a boolean' },
    { PRODUCTS, SRC, { file_type_blacklist = true }, 'file_type_blacklist must be a string' },
    { PRODUCTS, SRC, { jx = 1 }, 'jx must be boolean' },
    { PRODUCTS, SRC, { removejx = true }, 'removejx must be a function' },
    { PRODUCTS, SRC, { unknown = 1 }, 'unknown must be a function' },
    { PRODUCTS, SRC, { true }, '1 is not a valid option' },
    { PRODUCTS, SRC, { speed = 1 }, 'speed is not a valid option' },
  }
  for _, name in ipairs({ 'list', 'everything', 'components' }) do
    for i, case in ipairs(cases) do
      local repo = repository({ ['server.ini'] = 'mine' })
      local ok, err = pcall(update[name], repo, case[1], case[2], case[3])
      lu.assertFalse(ok, name .. " case " .. i)
      lu.assertEquals(err, case[4], name .. ' case ' .. i)
      -- Nothing was downloaded or cleaned.
      lu.assertEquals(read(repo .. '/server.ini'), 'mine')
      lu.assertEquals(ls(repo .. '/packages'), {})
    end
  end
  local err = errorOf(update.components, repository(), PRODUCTS, SRC, nil, { 'c2x' })
  lu.assertEquals(err, 'invalid product type')
end

function TestArguments.testAcceptedConversions()
  local repo = repository()
  local result = update.list(repo, {}, SRC, { maxbandwidth = '100', file_type_blacklist = 5, buildpatch = false,
    enable_check_file_type_blacklist = true, maxmerge = 1, diffcount = 2, keepcount = 3, httpslevel = 0,
    jx = false, unknown = print })
  lu.assertEquals(result[1].name, 'c1t1v7.3.0l-1p-1r-1o-1')
  -- A string or number names one product; sources may have empty elements.
  lu.assertIsTable((update.list(repo, 'c1t1', { { url = SRC }, 5 })))
  lu.assertIsTable((update.list(repo, 'c1t1', { 5, { url = 'file://' .. SRC } })))
  local none, code, message = update.list(repo, 'c1t1', { 5, {} })
  lu.assertNil(none)
  lu.assertEquals(code, -18)
  lu.assertStrContains(message, 'no usable source')
  lu.assertIsTable((update.list(repo, 'c1t1', {})))   -- no sources: the repository answers
end

-- Operations -------------------------------------------------------------

TestOperations = {}

function TestOperations.testListNeverCleansTheRepository()
  local repo = repository({ ['server.ini'] = 'mine', ['packages/abcdefg.zip'] = 'z' })
  lu.assertEquals(select('#', update.list(repo, PRODUCTS, SRC)), 3)
  local result, code, message = update.list(repo, PRODUCTS, SRC, { jx = false, removejx = print })
  lu.assertEquals({ code, message }, { 1, 'success' })
  lu.assertEquals(read(repo .. '/server.ini'), 'mine')
  lu.assertTrue(exists(repo .. '/packages/abcdefg.zip'))
  lu.assertEquals(result[1].name, 'c1t1v7.3.0l-1p-1r-1o-1')
  lu.assertEquals(result[1].version, '7.3')
  lu.assertEquals(result[2].name, 'c3t4l1p-1r-1o-1')
  -- Every friendly name of the sample is a key; the later zelk_english wins.
  for _, name in ipairs({ 'zelk_china', 'zelk_japan', 'zelk_unknown', 'mendra', 'qnt', 'snarel_white',
    'snarel_black', 'zelk_spyware', 'pondo_da6', 'vorda_white_list', 'murv_english', 'murv_china',
    'murv_japan', 'murv_unknown', 'brimlo', 'nqru' }) do
    lu.assertIsTable(result[name], name)
  end
  lu.assertEquals(result.zelk_english.version, '12.349.99')
  lu.assertEquals(result[2].friendly, 'zelk_english')
  lu.assertEquals(result[2].version, '12.345.68')
  lu.assertEquals(result.pondo_da6.version, '67.89')
  local engine = update.tocomponent('c2t1207960066')
  local found = false
  for _, item in ipairs(result) do
    if item.klass == 2 and item.type == engine.type then
      found = true
      lu.assertEquals(item.version, '9.850.1234')
    end
  end
  lu.assertTrue(found)
end

function TestOperations.testRelayFailuresAreReturned()
  local result, code, message = update.list(repository(), PRODUCTS, '/nonexistent/source')
  lu.assertEquals({ result, code, message }, { nil, -5, 'source not found' })
  result, code, message = update.list('/nonexistent/repository', PRODUCTS, SRC)
  lu.assertEquals({ result, code }, { nil, -3 })
  lu.assertEquals(message, 'repository folder not found')
  result, code = update.list(repository(), PRODUCTS, 'http://example.invalid/')
  lu.assertEquals(code, -17)
end

function TestOperations.testEverythingCleansUp()
  local repo = repository()
  local result, code = update.everything(repo, PRODUCTS, SRC)
  lu.assertEquals(code, 1)
  lu.assertEquals(result.nqru.name, 'c22t2213l-1p-1r-1o-1')
  lu.assertEquals(read(repo .. '/server.ini'), MARKER)
  lu.assertEquals(ls(repo .. '/packages'), {})
end

function TestOperations.testEverythingWithJxKeepsTheDownload()
  local repo = repository()
  local result, code = update.everything(repo, PRODUCTS, SRC, { jx = true })
  lu.assertEquals(code, 1)
  lu.assertEquals(#ls(repo .. '/packages'), #ls(SRC .. '/packages'))
  lu.assertStrContains(read(repo .. '/server.ini'), '[product]')
  lu.assertEquals(#result, #update.list(repo, PRODUCTS, SRC))
  -- The repository now answers for itself.
  lu.assertEquals(#update.list(repo, PRODUCTS), #result)
end

function TestOperations.testJxTrueWinsOverRemovejxInEitherOrder()
  for _, build in ipairs({
    function(f) local t = { jx = true }; t.removejx = f; return t end,
    function(f) local t = { removejx = f }; t.jx = true; return t end,
  }) do
    local repo = repository()
    local called = false
    local _, code = update.everything(repo, PRODUCTS, SRC, build(function() called = true end))
    lu.assertEquals(code, 1)
    lu.assertFalse(called)
    lu.assertStrContains(read(repo .. '/server.ini'), '[product]')
  end
end

function TestOperations.testRemovejxOptionChoosesWhatStays()
  local repo = repository()
  local seen = {}
  local _, code = update.everything(repo, PRODUCTS, SRC, { jx = false, removejx = function(path)
    seen[#seen + 1] = path
    return path:find('c3t4l', 1, true) ~= nil
  end })
  lu.assertEquals(code, 1)
  lu.assertEquals(#seen, #ls(SRC .. '/packages'))
  lu.assertStrContains(seen[1], repo .. '/packages/')
  lu.assertEquals(read(repo .. '/server.ini'), MARKER)
  local left = ls(repo .. '/packages')
  lu.assertEquals(#left, 5)  -- the four zelk patterns and the second product's
  for _, name in ipairs(left) do lu.assertStrContains(name, 'c3t4l') end
end

function TestOperations.testFailedDownloadStillCleans()
  local repo = repository({ ['server.ini'] = 'mine', ['packages/abcdefg.zip'] = 'z' })
  local result, code = update.everything(repo, PRODUCTS, '/nonexistent/source')
  lu.assertNil(result)
  lu.assertEquals(code, -5)
  lu.assertEquals(read(repo .. '/server.ini'), MARKER)
  lu.assertEquals(ls(repo .. '/packages'), {})
end

function TestOperations.testPatternsSelectPatterns()
  local repo = repository()
  local result, code = update.patterns(repo, PRODUCTS, SRC, { jx = true })
  lu.assertEquals(code, 1)
  for _, item in ipairs(result) do
    lu.assertTrue(item.klass == 1 or item.klass == 3 or (item.klass == 22 and item.type == 2213), item.name)
  end
  lu.assertIsTable(result.zelk_english)
  lu.assertIsTable(result.nqru)
  lu.assertEquals(#ls(repo .. '/packages'), 27)
end

function TestOperations.testPatternsExceptZelk()
  local repo = repository()
  local result = update.patternsExceptZelk(repo, PRODUCTS, SRC, { jx = true })
  for _, item in ipairs(result) do
    lu.assertFalse(item.klass == 3 and item.type == 4, item.name)
    lu.assertNotEquals(item.klass, 2)
  end
  lu.assertNil(result.zelk_english)
  lu.assertIsTable(result.mendra)
  lu.assertIsTable(result.nqru)
  -- The second product had only a zelk pattern among its patterns: left out.
  for _, item in ipairs(result) do lu.assertNotEquals(item.name, 'c1t2v7.3.0l-1p-1r-1o-1') end
end

function TestOperations.testSourceWithoutPatternsDownloadsNothing()
  for _, name in ipairs({ 'patterns', 'patternsExceptZelk' }) do
    local repo = repository()
    local result, code, message = update[name](repo, PRODUCTS, NOPAT, { jx = true })
    lu.assertEquals(result, {})
    lu.assertEquals(code, 2)
    lu.assertTrue(update.ok(code))
    lu.assertEquals(message, 'success, nothing to do')
    lu.assertEquals(ls(repo .. '/packages'), {})
  end
end

function TestOperations.testComponentsByName()
  local repo = repository({ ['server.ini'] = '' })
  local result, code = update.components(repo, PRODUCTS, SRC, nil, { 'c2t1207960066v99l5', 'c5t2' })
  lu.assertEquals(code, 1)
  local names = {}
  for _, item in ipairs(result) do names[#names + 1] = item.name end
  lu.assertEquals(names, { 'c1t1v7.3.0l-1p-1r-1o-1', 'c2t1207960066l-1p-1r-1o-1',
    'c1t2v7.3.0l-1p-1r-1o-1', 'c5t2l-1p-1r-1o-1' })
  -- components never cleans up, whatever the options say.
  lu.assertEquals(#ls(repo .. '/packages'), 2)
  lu.assertStrContains(read(repo .. '/server.ini'), '[component]')

  local none, code2 = update.components(repository(), PRODUCTS, SRC, { jx = false })
  lu.assertEquals(none, {})
  lu.assertEquals(code2, 2)
end

function TestOperations.testExtract()
  local repo = repository()
  local result = update.patterns(repo, PRODUCTS, SRC, { jx = true })
  local dest = tmpdir() .. '/out'
  lu.assertEquals({ update.extract(repo, result.zelk_english, dest) }, { true, 1, 'success' })
  lu.assertStrContains(read(dest .. '/README.txt'), 'c3t4l1p-1r-1o-1-v1234999')
  lu.assertTrue(exists(dest .. '/c3t4l1p-1r-1o-1-v1234999.0.0/content.dat'))
  lu.assertTrue((update.extract(repo, result.mendra.extract, dest)))
  local missing, code, message = update.extract(repo, 'c9t9', dest)
  lu.assertEquals({ missing, code, message }, { nil, -13, 'component not in the repository' })
  missing, code = update.extract('/nonexistent/repository', 'c3t4', dest)
  lu.assertEquals({ missing, code }, { nil, -3 })
end

TestRemovejx = {}

local function cluttered()
  return repository({ ['server.ini'] = 'mine', ['packages/abcdefg.zip'] = 'a', ['packages/ab.zip'] = 'b',
    ['packages/x_merged.zip'] = 'c', ['packages/readme.txt'] = 'd', ['packages/longer-name.zip'] = 'e' })
end

function TestRemovejx.testDeletesQualifyingPackages()
  local repo = cluttered()
  lu.assertEquals({ update.removejx(repo) }, { true })
  lu.assertEquals(read(repo .. '/server.ini'), MARKER)
  lu.assertEquals(#MARKER, 36)
  lu.assertEquals(ls(repo .. '/packages'), { 'ab.zip', 'readme.txt', 'x_merged.zip' })
end

function TestRemovejx.testTrailingSlash()
  local repo = cluttered()
  lu.assertTrue(update.removejx(repo .. '/'))
  lu.assertEquals(ls(repo .. '/packages'), { 'ab.zip', 'readme.txt', 'x_merged.zip' })
end

function TestRemovejx.testKeepFunction()
  local repo = cluttered()
  local asked = {}
  lu.assertTrue(update.removejx(repo, function(path)
    asked[#asked + 1] = path
    if path:find('abcdefg', 1, true) then return true end
    error('keep me too')
  end))
  table.sort(asked)
  lu.assertEquals(asked, { repo .. '/packages/abcdefg.zip', repo .. '/packages/longer-name.zip' })
  lu.assertEquals(#ls(repo .. '/packages'), 5)

  repo = cluttered()
  lu.assertTrue(update.removejx(repo, function() return false end))
  lu.assertEquals(#ls(repo .. '/packages'), 3)
end

function TestRemovejx.testNotARepository()
  local dir = tmpdir()
  sh('mkdir -p ' .. quote(dir .. '/packages'))
  write(dir .. '/packages/abcdefg.zip', 'a')
  lu.assertEquals({ update.removejx(dir) }, { nil, dir .. ' is not a repository' })
  lu.assertTrue(exists(dir .. '/packages/abcdefg.zip'))
  lu.assertFalse(exists(dir .. '/server.ini'))
end

TestEvents = {}

function TestEvents.testEventTables()
  local repo = repository()
  local seen = {}
  local function record(e)
    seen[#seen + 1] = e
  end
  local _, code = update.everything(repo, PRODUCTS, SRC, { jx = true, downloadbegin = record, progress = record,
    download = record, downloadend = record })
  lu.assertEquals(code, 1)
  lu.assertEquals(seen[1].type, 'downloadbegin')
  lu.assertNil(seen[1].information)
  lu.assertEquals(seen[1].finished, 0)
  local total = seen[1].total
  lu.assertTrue(total > 0)
  local last = seen[#seen]
  lu.assertEquals(last.type, 'downloadend')
  lu.assertEquals({ last.total, last.finished }, { total, total })
  local downloads, finished = 0, 0
  for _, e in ipairs(seen) do
    if e.type == 'download' then
      downloads = downloads + 1
      lu.assertStrContains(e.information, '.zip')
    elseif e.type == 'progress' then
      lu.assertTrue(e.finished >= finished)
      finished = e.finished
      lu.assertEquals(e.total, total)
    end
  end
  lu.assertEquals(downloads, #ls(SRC .. '/packages'))
  lu.assertEquals(finished, total)
end

function TestEvents.testHandlerAnswers()
  -- A true result (or an error) stops the download; false and nothing go on.
  local cases = {
    { function() return true end, nil, -12 },
    { function() error('broken handler') end, nil, -12 },
    { function() return false end, 'table', 1 },
    { function() end, 'table', 1 },
  }
  for i, case in ipairs(cases) do
    local repo = repository()
    local result, code, message = update.everything(repo, PRODUCTS, SRC, { jx = true, download = case[1] })
    lu.assertEquals(code, case[3], 'case ' .. i)
    lu.assertEquals(type(result) == 'table' and 'table' or nil, case[2])
    if code == -12 then
      lu.assertEquals(message, 'download cancelled')
      -- The package finished before the answer is kept and recorded.
      lu.assertEquals(#ls(repo .. '/packages'), 1)
      local _, records = read(repo .. '/server.ini'):gsub('%[component%]', '')
      lu.assertEquals(records, 1)
    end
  end
end

function TestEvents.testInterruptedDownloadLeavesNoPartialPackage()
  local repo = repository()
  local at
  local result, code = update.everything(repo, 'c1t1', BIG, { jx = true, maxbandwidth = 1000000,
    progress = function(e) at = e; return true end })
  lu.assertNil(result)
  lu.assertEquals(code, -12)
  lu.assertTrue(at.finished > 0 and at.finished < at.total)
  lu.assertEquals(ls(repo .. '/packages'), {})
  lu.assertFalse(exists(repo .. '/server.ini'))
  -- The next run completes it.
  local done, code2 = update.everything(repo, 'c1t1', BIG, { jx = true })
  lu.assertEquals(code2, 1)
  lu.assertEquals(#ls(repo .. '/packages'), 1)
  lu.assertIsTable(done)
end

function TestEvents.testHandlerMayCallTheModule()
  local repo = repository()
  local inner
  local _, code = update.everything(repo, PRODUCTS, SRC, { jx = true, downloadbegin = function()
    inner = select('#', update.list(repo, PRODUCTS, SRC))
  end })
  lu.assertEquals(code, 1)
  lu.assertEquals(inner, 3)
end

TestSampleStep = {}

function TestSampleStep.testFetchesPatterns()
  local step = require('update_step')
  local lines = {}
  local items = step.run(SRC, repository(), function(line) lines[#lines + 1] = line end)
  lu.assertIsTable(items)
  lu.assertIsTable(items.zelk_english)
  local text = table.concat(lines, '\n')
  lu.assertStrContains(text, 'zelk_english')
  lu.assertStrContains(text, '100%')
end

local rc = lu.LuaUnit.run()
for _, dir in ipairs(created) do os.execute('rm -rf ' .. quote(dir)) end
os.exit(rc, true)
