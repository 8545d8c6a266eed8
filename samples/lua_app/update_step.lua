-- update_step: the application's update step. Lists what a source offers and
-- fetches its pattern components into a repository with the update module,
-- reporting progress and the fetched items with their friendly names.
--
--   local step = require('update_step')
--   local items, code, message = step.run(source, repository [, out])
--
-- source is a folder or file:// URL, repository an existing folder; out
-- receives each line of the report (print by default). Answers the result
-- table of update.patterns, or nil, code and message.
local update = require('update')

local M = {}

local function percent(e)
  if not e.total or e.total == 0 then return 100 end
  return math.floor(e.finished * 100 / e.total)
end

function M.run(source, repository, out)
  out = out or print
  local offered, code, message = update.list(repository, {}, source)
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
  items, code, message = update.patterns(repository, {}, source, {
    jx = true, -- keep the fetched packages in the repository
    downloadbegin = function(e) out(string.format('update: fetching %d bytes of patterns', e.total)) end,
    progress = function(e)
      -- One line per quarter, so a long download stays readable.
      local p = percent(e)
      if p == 100 or p >= shown + 25 then
        shown = p
        out(string.format('update: %3d%%  %d of %d bytes  (%s)', p, e.finished, e.total, e.information or ''))
      end
    end,
    downloadend = function(e) out(string.format('update: done, %d bytes fetched', e.finished)) end,
  })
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
