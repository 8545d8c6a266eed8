// Small helpers shared by the agent's tests: a temporary folder and a log
// target that keeps what was logged.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/string.h>

#include "nq_test_temp.h"

namespace nqa::test {

class TempDir {
 public:
  TempDir() : path_(wxString::FromUTF8(nq_test::MakeTempDir("nqa_test"))) {}
  ~TempDir() { nq_test::RemoveTree(std::string(path_.utf8_str())); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const wxString& path() const { return path_; }
  wxString operator/(const wxString& name) const { return path_ + "/" + name; }

  // Writes a file (creating its folder) and answers its path.
  wxString Write(const wxString& name, const std::string& content) const {
    const wxString full = *this / name;
    wxFileName::Mkdir(wxFileName(full).GetPath(), 0700, wxPATH_MKDIR_FULL);
    FILE* f = fopen(full.utf8_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return full;
  }

 private:
  wxString path_;
};

// Installs itself as the active log target for its lifetime.
class CapturingLog : public wxLog {
 public:
  CapturingLog() : previous_(wxLog::SetActiveTarget(this)) {}
  ~CapturingLog() override { wxLog::SetActiveTarget(previous_); }

  struct Entry {
    wxLogLevel level;
    wxString text;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<wxString> Warnings() const {
    std::vector<wxString> out;
    for (const auto& e : entries_)
      if (e.level == wxLOG_Warning) out.push_back(e.text);
    return out;
  }

 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override { entries_.push_back({level, msg}); }
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    entries_.push_back({level, msg});
  }

 private:
  wxLog* previous_;
  std::vector<Entry> entries_;
};

}  // namespace nqa::test
