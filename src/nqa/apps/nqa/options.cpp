// The agent's option table, apart from what the options do (cmdline.cpp), so
// that a program can parse the agent's command line without the agent.
#include "options.h"

namespace nqa {

// Only declares what the parser accepts; acting on the results is left to ApplyCommandLine.
// AddOption entries take a string value, as in -w /x or --workdir=/x, and may be left out, but one
// given without its value fails the parse. AddSwitch entries take none.
void AddCommandLineOptions(wxCmdLineParser& parser) {
  parser.AddOption("a", "appname",
                   "the name of this application (default is based on the name of the "
                   "executable file).");
  parser.AddSwitch("b", "background", "run as a Windows service or Unix daemon process.");
  parser.AddOption("c", "lua_cpath",
                   "add the supplied value at the front of the search path for Lua C libraries.");
  parser.AddOption("d", "domain_var", "sets domain variable; name=value format.");
  parser.AddOption("e", "extdir",
                   "extension folder. All *.nqe files from this folder are added to the Lua "
                   "search path.");
  parser.AddSwitch("i", "install_plugins", "install all *.nqp files found in the same folder as the executable.");
  parser.AddOption("l", "lua_path", "add the supplied value at the front of the search path for Lua libraries.");
  parser.AddOption("p", "plugins", "comma delimited list of plugins to enable.");
  parser.AddOption("t", "trace", "enable tracing for the specified set of module names, separated by commas.");
  parser.AddOption("w", "workdir", "working directory where this instance's data files are stored.");
  parser.AddOption("u", "unittest", "runs the Lua script (possibly wildcarded) under LuaUnit.");
  // Short names are case-sensitive: -U is a switch of its own, while -u needs a script.
  parser.AddSwitch("U", "test", "");
  parser.AddOption("z", "zippath",
                   "list of ZIP archives of Lua code (possibly wildcarded), separated by "
                   "semi-colons.");
  parser.AddSwitch("V", "version", "print the version of this program and exit.");
  // The optional flag lets a command line without script parameters pass, and the multiple flag
  // accepts any number of them. Such a parameter must be the last one added. The first text is
  // only the label for the usage message.
  parser.AddParam("-- script-param [script-param ...]", wxCMD_LINE_VAL_STRING,
                  wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

}  // namespace nqa
