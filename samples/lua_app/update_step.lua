-- update_step: the application's update step. Lists what a source offers and
-- fetches its pattern components into a repository with the update module,
-- reporting progress and the fetched items with their friendly names.
--
--   local step = require('update_step')
--   local items, code, message = step.run(source, repository [, out [, options]])
--
-- source is a folder, a file:// URL or the http:// or https:// URL of a web
-- folder laid out the same way; repository an existing folder. The
-- repository says what is trusted: with "trusted.pub" there, the source's
-- server.ini must be signed by one of its keys, and "trusted-ca.pem" there
-- adds CA certificates to the system's for HTTPS. out receives each line of
-- the report (print by default); options go to the update module as they
-- are (httpslevel). Answers the result table of update.patterns, or nil,
-- code and message.
local update = require('update')

local M = {}

local function exists(path)
  local f = io.open(path, 'rb')
  if f then f:close() end
  return f ~= nil
end

-- Says what the relay will check, so that a refusal further on reads as the
-- consequence of the repository's own settings.
local function reportTrust(source, repository, out)
  local web = source:match('^[Hh][Tt][Tt][Pp][Ss]?://') ~= nil
  if exists(repository .. '/trusted.pub') then
    out(string.format('update: server.ini must be signed by a key in %s/trusted.pub', repository))
  elseif web then
    out(string.format('update: no %s/trusted.pub: server.ini is not signature-checked', repository))
  end
  if web and exists(repository .. '/trusted-ca.pem') then
    out(string.format('update: HTTPS trusts the system CAs and %s/trusted-ca.pem', repository))
  end
end

local function copy(options)
  local t = {}
  for k, v in pairs(options or {}) do t[k] = v end
  return t
end

local function percent(e)
  if not e.total or e.total == 0 then return 100 end
  return math.floor(e.finished * 100 / e.total)
end

function M.run(source, repository, out, options)
  out = out or print
  reportTrust(source, repository, out)
  local offered, code, message = update.list(repository, {}, source, copy(options))
  if not offered then
    out(string.format('update: listing %s failed: %s (%d)', source, message, code))
    return nil, code, message
  end
  local products, components = 0, 0
  for _, item in ipairs(offered) do
    if item.name:find('v', 1, true) then products = products + 1 else components = components + 1 end
  end
  out(string.format('update: %s offers %d products with %d components', source, products, components))

  local shown = -1
  local items
  local fetch = copy(options)
  fetch.jx = true -- keep the fetched packages in the repository
  fetch.downloadbegin = function(e) out(string.format('update: fetching %d bytes of patterns', e.total)) end
  fetch.progress = function(e)
    -- One line per quarter, so a long download stays readable.
    local p = percent(e)
    if p == 100 or p >= shown + 25 then
      shown = p
      out(string.format('update: %3d%%  %d of %d bytes  (%s)', p, e.finished, e.total, e.information or ''))
    end
  end
  fetch.downloadend = function(e) out(string.format('update: done, %d bytes fetched', e.finished)) end
  items, code, message = update.patterns(repository, {}, source, fetch)
  if not items then
    out(string.format('update: fetching patterns failed: %s (%d)', message, code))
    return nil, code, message
  end
  out(string.format('update: %s (%d); items in the repository:', message, code))
  for _, item in ipairs(items) do
    out(string.format('  %-16s %-30s %s', item.friendly or '-', item.name, item.version))
  end
  return items, code, message
end

return M
