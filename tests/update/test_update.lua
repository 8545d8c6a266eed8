-- Tests of the update module through Lua, against sample sources written by
-- zourelay_mksource. Run: nq_lua_host test_update.lua (or lua5.2) with
-- LUA_CPATH finding update.so and ZOURELAY_MKSOURCE naming the generator;
-- NQ_TARGET_RUN, when set, is the command that runs a built program (the
-- emulator in a cross build). The text forms are in test_update_items.lua.
local lu = require('luaunit')
local update = require('update')

local MKSOURCE = assert(os.getenv('ZOURELAY_MKSOURCE'), 'ZOURELAY_MKSOURCE not set')
local TARGET_RUN = os.getenv('NQ_TARGET_RUN')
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

local function mksource(options)
  local dir = tmpdir() .. '/source'
  local run = TARGET_RUN and quote(TARGET_RUN) .. ' ' or ''
  sh(run .. quote(MKSOURCE) .. ' ' .. options .. quote(dir))
  return dir
end
local SRC = mksource('')
local NOPAT = mksource('--no-patterns ')
local BIG = mksource('--components 1 --size 600000 ')

-- Module and status ------------------------------------------------------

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

function TestArguments.testRemovejxOpensOnlyARegularFile()
  -- A FIFO planted as server.ini is refused, never waited on.
  local repo = repository()
  os.remove(repo .. '/server.ini')
  sh('mkfifo ' .. quote(repo .. '/server.ini'))
  local ok, message = update.removejx(repo)
  lu.assertNil(ok)
  lu.assertStrContains(message, 'is not a repository')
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
  result, code = update.list(repository(), PRODUCTS, 'ftp://127.0.0.1/')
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

function TestOperations.testEmptyProductListDownloadsEverything()
  -- As for list, no products means every product the source offers.
  for _, name in ipairs({ 'everything', 'patterns' }) do
    local repo = repository()
    local result, code = update[name](repo, {}, SRC, { jx = true })
    lu.assertEquals(code, 1, name)
    local offered = update[name == 'everything' and 'list' or 'patterns'](repository(), PRODUCTS, SRC, { jx = true })
    lu.assertEquals(#result, #offered, name)
    lu.assertEquals(#ls(repo .. '/packages'), name == 'everything' and #ls(SRC .. '/packages') or 27, name)
  end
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

-- A repository that builds patches keeps them beside the packages, with a
-- signature beside its description: both go with the records.
function TestRemovejx.testPatchesAndSignatureGoWithThePackages()
  local repo = repository({ ['server.ini'] = 'mine', ['server.ini.sig'] = 'sig',
    ['packages/abcdefg.zip'] = 'a', ['packages/abcdefg.zip.from-1.0.0.0.patch'] = 'p',
    ['packages/kept.zip.from-2.0.0.0.patch'] = 'q', ['packages/notes.patch'] = 'n' })
  lu.assertTrue(update.removejx(repo, function(path) return path:find('kept', 1, true) ~= nil end))
  lu.assertEquals(ls(repo .. '/packages'), { 'kept.zip.from-2.0.0.0.patch', 'notes.patch' })
  lu.assertFalse(exists(repo .. '/server.ini.sig'))
  lu.assertEquals(read(repo .. '/server.ini'), MARKER)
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

-- What cannot be written or deleted is passed over: a folder in the way of
-- server.ini (readable, not writable) or of a package, or a file in the way
-- of packages/.
function TestRemovejx.testPassesOverWhatCannotBeChanged()
  local repo = repository({ ['packages/abcdefg.zip'] = 'a' })
  sh('mkdir ' .. quote(repo .. '/server.ini') .. ' ' .. quote(repo .. '/packages/folder-in-way.zip'))
  write(repo .. '/packages/folder-in-way.zip/x', 'b')
  lu.assertEquals({ update.removejx(repo) }, { true })
  lu.assertEquals(ls(repo .. '/packages'), { 'folder-in-way.zip' })
  lu.assertEquals(ls(repo .. '/server.ini'), {})

  repo = tmpdir()
  write(repo .. '/server.ini', 'mine')
  write(repo .. '/packages', 'not a folder')
  lu.assertEquals({ update.removejx(repo) }, { true })
  lu.assertEquals(read(repo .. '/server.ini'), MARKER)
  lu.assertEquals(read(repo .. '/packages'), 'not a folder')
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
