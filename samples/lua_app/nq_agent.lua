-- nq_agent.lua: the sample application module that nq_agent runs by default.
--
-- The agent requires this module under its application name and calls init,
-- main and shutdown in turn; each returns 0 for success, and the first other
-- value becomes the agent's exit status. The agent's configuration is read from
-- the DOM (globals dom and dom0). Settings (as --domain_var name=value):
--   sample.seconds     how long main keeps running, whole seconds 0..60 (default 1)
--   sample.httpslevel  how much plain HTTP the update step allows: 0 both (default),
--                      1 the description over HTTPS only, 2 HTTPS only
-- Script parameters (after "--"):
--   update SOURCE REPOSITORY   main fetches the patterns of the update source
--                              (folder, file://, http:// or https:// URL) into the
--                              repository folder with the update module, showing
--                              progress and items; "trusted.pub" in the repository
--                              makes it insist on a signed description, and
--                              "trusted-ca.pem" there adds CA certificates

local M = {}

local kEventStarted = 5001  -- "the sample application ran"
local kSeverityInformation = 0

local function log(fmt, ...)
  print(os.date('%Y-%m-%d %H:%M:%S') .. ' [' .. arg[0] .. '] ' .. string.format(fmt, ...))
end

local function setting(key, default)
  local value = dom:get(key)
  if value == nil or value == '' then return default end
  return value
end

function M.init()
  local seconds = tonumber(setting('sample.seconds', '1'))
  if seconds == nil or seconds ~= math.floor(seconds) or seconds < 0 or seconds > 60 then
    log('sample.seconds must be a whole number of seconds from 0 to 60')
    return 1
  end
  M.seconds = seconds
  local level = setting('sample.httpslevel', '0')
  if level ~= '0' and level ~= '1' and level ~= '2' then
    log('sample.httpslevel must be 0, 1 or 2')
    return 1
  end
  M.httpslevel = tonumber(level)
  log('init: agent %s in %s', setting('app.version', '?'), setting('app.path.bin', '?'))
  log('init: working folder %s', setting('app.path.work', '?'))
  log('init: Lua archives: %s', setting('app.lua.zippath', '(none)'))
  local params = {}
  for i = 1, #arg do params[#params + 1] = arg[i] end
  log('init: script parameters: %s', #params > 0 and table.concat(params, ' ') or '(none)')
  return 0
end

function M.main()
  local written = dom:writeEvent('sample|started|' .. arg[0], kEventStarted, kSeverityInformation)
  log('main: agent event %d %s', kEventStarted, written and 'written' or 'NOT written')
  if arg[1] == 'update' then
    if not arg[2] or not arg[3] then
      log('main: usage: -- update SOURCE REPOSITORY')
      return 1
    end
    local found, step = pcall(require, 'update_step')
    if not found then
      log('main: the update step cannot be loaded: %s', step)
      return 1
    end
    local items = step.run(arg[2], arg[3], function(line) log('main: %s', line) end,
      { httpslevel = M.httpslevel })
    if not items then return 1 end
  end
  if M.seconds > 0 then
    log('main: working for %d second(s)', M.seconds)
    os.execute(string.format('sleep %d', M.seconds))
  end
  return 0
end

function M.shutdown()
  log('shutdown: done')
  return 0
end

return M
