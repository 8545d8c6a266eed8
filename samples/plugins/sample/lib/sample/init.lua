-- Lua code of the sample plugin, placed beside the agent by its package.
local M = {}

function M.describe()
  return 'sample plugin'
end

return M
