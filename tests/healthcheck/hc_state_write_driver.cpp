// One write of the state file, for the crash-point test: in folder DIR, the
// engine reads "health_state", turns fail-open on for service BIT (which
// writes the file) and the program ends at once, before the write the
// engine makes at exit.
#include <stdlib.h>
#include <unistd.h>

#include "healthcheck/hc_engine.h"

int main(int argc, char** argv) {
  if (argc != 3 || chdir(argv[1]) != 0) return 2;
  auto* engine = new HCEngine;
  engine->UpdateServiceFailOpenState(static_cast<unsigned int>(atoi(argv[2])), true);
  _exit(0);
}
