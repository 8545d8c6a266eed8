-- tests.nqaunit: the unit-test runner behind "nq_agent --unittest SCRIPT".
--
-- require('tests.nqaunit') returns a function that takes a test script path,
-- possibly with "*" and "?" in its file name, loads every matching script
-- (in name order) and runs the test classes they define (globals whose names
-- begin with "Test" or "test") under LuaUnit. It returns the number of failed
-- and erroneous tests, 0 when all passed.

local function loadLuaUnit()
  local ok, lu = pcall(require, 'luaunit')
  if ok then return lu end
  -- The agent's search path leaves out the system's Lua folders, where the
  -- distribution installs LuaUnit.
  package.path = package.path .. ';/usr/share/lua/5.2/?.lua'
  return require('luaunit')
end

local function shellQuote(s)
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

-- "*" any run of characters, "?" one character; everything else literal.
local function globToPattern(glob)
  local escaped = glob:gsub('[%^%$%(%)%%%.%[%]%+%-]', '%%%0')
  escaped = escaped:gsub('%*', '.*'):gsub('%?', '.')
  return '^' .. escaped .. '$'
end

-- The scripts a path names: itself, or the non-hidden matches of its file
-- name in its folder, sorted.
local function expand(path)
  local folder, name = path:match('^(.*)/([^/]*)$')
  if not folder then folder, name = '.', path end
  if not name:find('[%*%?]') then return { path } end
  if folder == '' then folder = '/' end

  local pattern, found = globToPattern(name), {}
  local listing = io.popen('ls -1 -- ' .. shellQuote(folder) .. ' 2>/dev/null')
  for entry in listing:lines() do
    if entry:sub(1, 1) ~= '.' and entry:match(pattern) then
      found[#found + 1] = (folder == '/' and '' or folder) .. '/' .. entry
    end
  end
  listing:close()
  table.sort(found)
  return found
end

return function(path)
  local lu = loadLuaUnit()
  local scripts = expand(path)
  if #scripts == 0 then
    print(path .. ': no test scripts found')
    return 1
  end
  for _, script in ipairs(scripts) do
    local chunk, err = loadfile(script)
    if not chunk then
      print(err)
      return 1
    end
    local ok, failure = pcall(chunk)
    if not ok then
      print(script .. ': ' .. tostring(failure))
      return 1
    end
  end
  -- Explicit options keep LuaUnit from reading the agent's own arguments.
  return lu.LuaUnit.run('--output', 'text')
end
