// Feeds arbitrary bytes to Unzip as an archive. Each input is extracted into
// a fresh folder inside a sandbox folder; anything appearing in the sandbox
// beside that folder means an entry escaped, which aborts the run.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <wx/init.h>
#include <wx/log.h>

#include "nq_test_temp.h"
#include "nqa_core/unzip.h"

namespace {

std::string g_sandbox;

int CountSandbox() {
  DIR* d = opendir(g_sandbox.c_str());
  int n = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

bool Accept(void*, wxZipEntry*, const wxString*) { return true; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wxInitialize();
  wxLog::EnableLogging(false);
  g_sandbox = nq_test::MakeTempDir("fuzz_unzip");
  if (g_sandbox.empty()) abort();
  atexit([] { nq_test::RemoveTree(g_sandbox); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = g_sandbox + "/in.zip";
  const std::string dest = g_sandbox + "/dest";
  FILE* f = fopen(archive.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  NqaCore::Unzip(wxFileName(archive), wxFileName::DirName(dest), Accept, nullptr);
  nq_test::RemoveTree(dest);
  unlink(archive.c_str());
  if (CountSandbox() != 0) {
    fprintf(stderr, "an entry was written outside the destination folder\n");
    abort();
  }
  return 0;
}
