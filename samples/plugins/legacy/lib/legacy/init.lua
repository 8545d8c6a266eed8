-- Lua code of an older plugin; its removal package names this file.
return { describe = function() return 'legacy plugin' end }
