-- Tests of the update module's text forms through Lua: identifiers, the
-- names and version texts written back, friendly names, and update.ok. They
-- need no relay library, so they also run against update_items, the
-- test-only module with just these functions (on CPUs without the relay
-- library's outside libraries). Run: nq_lua_host test_update_items.lua (or
-- lua5.2) with LUA_CPATH finding the module; UPDATE_MODULE names it
-- (default "update").
local lu = require('luaunit')
local update = require(os.getenv('UPDATE_MODULE') or 'update')

local function errorOf(f, ...)
  local ok, err = pcall(f, ...)
  lu.assertFalse(ok, 'expected an error')
  return err
end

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

-- ok ---------------------------------------------------------------------

TestOk = {}

function TestOk.testStatusCodes()
  local cases = {
    { 1, true }, { '7', true }, { 2 ^ 32 + 1, true }, { 1.9, true },
    { 0, false }, { -4, false }, { nil, false }, { 'x', false }, { 2 ^ 32, false },
    { 2 ^ 31, false }, { {}, false }, { 0.5, false },
  }
  for _, case in ipairs(cases) do
    lu.assertEquals(update.ok(case[1]), case[2], tostring(case[1]))
  end
end

os.exit(lu.LuaUnit.run(), true)
