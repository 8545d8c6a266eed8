// nq_test_loopback.h: the settings of the loopback test servers. The script
// tests/support/loopback_servers.py writes them to STATE_DIR/servers.env as
// KEY=VALUE lines (ports, the site root, the CA and log files); under ctest
// the fixture's file is named by NQ_LOOPBACK_ENV.
#pragma once

#include <fstream>
#include <map>
#include <string>

namespace nq_test {

using LoopbackSettings = std::map<std::string, std::string>;

// The KEY=VALUE lines of path; other lines are passed over. Empty when the
// file cannot be read.
inline LoopbackSettings ReadLoopbackSettings(const std::string& path) {
  LoopbackSettings settings;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

}  // namespace nq_test
