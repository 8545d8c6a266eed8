-- Tests of the sample application module, run by the agent itself:
--   nq_agent -u tests/test_nq_agent.lua
-- The agent has already required the module and run its init; these tests
-- call init, main and shutdown again with settings and parameters of their own.
local lu = require('luaunit')
local app = require('nq_agent')

-- Runs fn with print captured; answers fn's result and the printed lines.
local function captured(fn)
  local lines, realPrint = {}, print
  print = function(...)
    local parts = {}
    for i = 1, select('#', ...) do parts[#parts + 1] = tostring(select(i, ...)) end
    lines[#lines + 1] = table.concat(parts, '\t')
  end
  local ok, result = pcall(fn)
  print = realPrint
  if not ok then error(result, 0) end
  return result, table.concat(lines, '\n')
end

-- The script parameters main sees, put back afterwards.
local function withParams(params, fn)
  local saved = {}
  for i = 1, 3 do saved[i], arg[i] = arg[i], params[i] end
  local ok, result, out = pcall(captured, fn)
  for i = 1, 3 do arg[i] = saved[i] end
  if not ok then error(result, 0) end
  return result, out
end

TestInit = {}

function TestInit:tearDown()
  dom:set('sample.seconds', '')
  dom:set('sample.httpslevel', '')
end

function TestInit:testRefusesSecondsOutsideWholeZeroToSixty()
  for _, bad in ipairs({ 'abc', '-1', '61', '2.5', '1e9', '0x' }) do
    lu.assertTrue(dom:set('sample.seconds', bad))
    local status, out = captured(app.init)
    lu.assertEquals(status, 1, 'sample.seconds=' .. bad)
    lu.assertStrContains(out, 'sample.seconds must be a whole number of seconds from 0 to 60')
  end
end

function TestInit:testAcceptsWholeSecondsAndDefaultsToOne()
  for _, case in ipairs({ { '0', 0 }, { '60', 60 }, { '7', 7 }, { '', 1 } }) do
    dom:set('sample.seconds', case[1])
    local status, out = captured(app.init)
    lu.assertEquals(status, 0, 'sample.seconds=' .. case[1])
    lu.assertEquals(app.seconds, case[2])
    lu.assertStrContains(out, 'init: working folder ' .. dom:get('app.path.work'))
  end
end

function TestInit:testHttpsLevelIsZeroOneOrTwoAndDefaultsToZero()
  dom:set('sample.seconds', '0')
  for _, case in ipairs({ { '', 0 }, { '0', 0 }, { '1', 1 }, { '2', 2 },
                          { '3', nil }, { '-1', nil }, { '1.0', nil }, { ' 1', nil }, { 'https', nil } }) do
    dom:set('sample.httpslevel', case[1])
    local status, out = captured(app.init)
    if case[2] then
      lu.assertEquals(status, 0, 'sample.httpslevel=' .. case[1])
      lu.assertEquals(app.httpslevel, case[2])
    else
      lu.assertEquals(status, 1, 'sample.httpslevel=' .. case[1])
      lu.assertStrContains(out, 'sample.httpslevel must be 0, 1 or 2')
    end
  end
end

TestMain = {}

function TestMain:setUp()
  -- No waiting in main.
  dom:set('sample.seconds', '0')
  captured(app.init)
  self.realDom = dom
end

function TestMain:tearDown()
  dom = self.realDom
  dom:set('sample.seconds', '')
end

function TestMain:testWritesItsAgentEvent()
  local real, events = dom, {}
  -- Watches writeEvent and hands every call on to the real DOM.
  dom = setmetatable({
    writeEvent = function(_, ...)
      local written = real:writeEvent(...)
      events[#events + 1] = { written = written, ... }
      return written
    end,
  }, { __index = function(_, name) return function(_, ...) return real[name](real, ...) end end })

  local status, out = withParams({}, app.main)
  lu.assertEquals(status, 0)
  lu.assertEquals(#events, 1)
  lu.assertEquals(events[1][1], 'sample|started|' .. arg[0])
  lu.assertEquals(events[1][2], 5001)
  lu.assertEquals(events[1][3], 0)
  lu.assertTrue(events[1].written)
  lu.assertStrContains(out, 'main: agent event 5001 written')
end

function TestMain:testUpdateWithoutSourceAndRepositoryIsAUsageError()
  for _, params in ipairs({ { 'update' }, { 'update', '/tmp' } }) do
    local status, out = withParams(params, app.main)
    lu.assertEquals(status, 1)
    lu.assertStrContains(out, 'main: usage: -- update SOURCE REPOSITORY')
  end
end

function TestMain:testUpdateThatCannotRunFails()
  -- Whether or not the update module is reachable, a source that does not
  -- exist ends main with 1 and a reason.
  local status, out = withParams({ 'update', '/nonexistent/source', '/nonexistent/repo' }, app.main)
  lu.assertEquals(status, 1)
  lu.assertTrue(out:find('main: the update step cannot be loaded', 1, true) ~= nil
    or out:find('update: listing /nonexistent/source failed', 1, true) ~= nil, out)
end

function TestMain:testOtherParametersAreNotAnUpdate()
  local status, out = withParams({ 'something', 'else' }, app.main)
  lu.assertEquals(status, 0)
  lu.assertNotStrContains(out, 'update')
end

TestShutdown = {}

function TestShutdown:testReturnsZero()
  local status, out = captured(app.shutdown)
  lu.assertEquals(status, 0)
  lu.assertStrContains(out, 'shutdown: done')
end
