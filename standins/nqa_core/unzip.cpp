// Unzip: judges every entry name before anything is offered or written, then
// extracts through directory descriptors opened without following symlinks,
// writing each file under a temporary name and renaming it into place.
#include "nqa_core/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/zipstrm.h>

#include "nq_sysio.h"
#include "zip_reader.h"

namespace NqaCore {

namespace {

std::atomic<unsigned> g_tempCounter{0};

struct Plan {
  const ZipEntry* entry;
  std::vector<std::string> parts;  // normalised path components
  std::string relative;            // parts joined with "/"
};

// Splits a raw entry name into components, or answers why it is refused.
const char* SplitName(const std::string& name, std::vector<std::string>& parts) {
  if (name.empty()) return "empty name";
  if (name.find('\0') != std::string::npos) return "name contains a NUL byte";
  if (name.front() == '/') return "absolute name";
  if (wxString::FromUTF8(name.data(), name.size()).empty()) return "name is not UTF-8";
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return "name leaves the destination folder";
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  if (parts.empty()) return "empty name";
  return nullptr;
}

// An existing component of the destination path that is a symlink.
bool ThroughSymlink(const std::string& dest, const std::vector<std::string>& parts, bool includeLast,
                    std::set<std::string>& safeDirs) {
  std::string path = dest;
  const size_t n = includeLast ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < n; ++i) {
    path += "/" + parts[i];
    if (safeDirs.count(path) != 0) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;  // missing from here on: nothing to follow
    if (S_ISLNK(st.st_mode)) return true;
    if (S_ISDIR(st.st_mode)) safeDirs.insert(path);
  }
  return false;
}

class Extractor {
 public:
  explicit Extractor(int rootFd) : m_rootFd(rootFd) {}
  ~Extractor() {
    if (m_parentFd >= 0 && m_parentFd != m_rootFd) close(m_parentFd);
  }

  // Opens (creating) the folders parts[0..count-1]; answers the descriptor.
  int OpenDirs(const std::vector<std::string>& parts, size_t count, mode_t mode, std::string& error) {
    std::string key;
    for (size_t i = 0; i < count; ++i) key += parts[i] + "/";
    if (m_parentFd >= 0 && key == m_parentKey) return m_parentFd;
    if (m_parentFd >= 0 && m_parentFd != m_rootFd) close(m_parentFd);
    m_parentFd = -1;
    const int fd = nq::OpenFolderBelow(m_rootFd, parts, count, true, mode);
    if (fd < 0) {
      error = errno == ELOOP || errno == ENOTDIR ? "path runs through a symlink or a file"
                                                 : std::string("cannot create folder: ") + strerror(errno);
      return -1;
    }
    m_parentKey = key;
    m_parentFd = fd;
    return fd;
  }

  bool WriteFile(ZipArchive& archive, const Plan& plan, std::string& error) {
    const ZipEntry& e = *plan.entry;
    int dir = OpenDirs(plan.parts, plan.parts.size() - 1, 0755, error);
    if (dir < 0) return false;
    const std::string& name = plan.parts.back();
    const mode_t mode = (e.UnixMode() & 0111) != 0 ? 0755 : 0644;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      temp = ".nqa-" + std::to_string(getpid()) + "-" + std::to_string(g_tempCounter.fetch_add(1)) + ".tmp";
      fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      error = std::string("cannot create file: ") + strerror(errno);
      return false;
    }
    bool ok = archive.Read(
        e,
        [&](const char* data, size_t length) {
          if (nq::WriteAll(fd, data, length)) return true;
          error = std::string("write failed: ") + strerror(errno);
          return false;
        },
        error);
    if (ok) SetTime(fd, e);
    if (close(fd) != 0 && ok) {
      error = std::string("write failed: ") + strerror(errno);
      ok = false;
    }
    if (ok && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      error = std::string("cannot rename into place: ") + strerror(errno);
      ok = false;
    }
    if (!ok) unlinkat(dir, temp.c_str(), 0);
    return ok;
  }

  bool MakeDir(const Plan& plan, std::string& error) {
    const uint32_t stored = plan.entry->UnixMode() & 0755;
    return OpenDirs(plan.parts, plan.parts.size(), stored != 0 ? (stored | 0700) : 0755, error) >= 0;
  }

 private:
  static void SetTime(int fd, const ZipEntry& e) {
    struct tm t {};
    t.tm_year = ((e.dosDate >> 9) & 0x7f) + 80;
    t.tm_mon = ((e.dosDate >> 5) & 0x0f) - 1;
    t.tm_mday = e.dosDate & 0x1f;
    t.tm_hour = (e.dosTime >> 11) & 0x1f;
    t.tm_min = (e.dosTime >> 5) & 0x3f;
    t.tm_sec = (e.dosTime & 0x1f) * 2;
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    if (when == static_cast<time_t>(-1)) return;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    futimens(fd, times);
  }

  int m_rootFd;
  int m_parentFd = -1;
  std::string m_parentKey;
};

// The entry offered to the callback; the sizes, CRC and flags of a
// wxZipEntry are only settable from a derived class.
class OfferedEntry : public wxZipEntry {
 public:
  void Describe(const ZipEntry& e, const std::string& relative) {
    // The folder flag lives in the external attributes: set them first.
    SetSystemMadeBy(e.madeBy >> 8);
    SetExternalAttributes(e.externalAttributes);
    SetName(wxString::FromUTF8(relative.data(), relative.size()), wxPATH_UNIX);
    SetIsDir(e.IsDir());
    SetSize(static_cast<wxFileOffset>(e.size));
    SetCompressedSize(static_cast<wxFileOffset>(e.compressedSize));
    SetMethod(e.method);
    SetCrc(e.crc);
    SetFlags(e.flags);
    wxDateTime when;
    when.SetFromDOS((static_cast<unsigned long>(e.dosDate) << 16) | e.dosTime);
    SetDateTime(when);
  }
};

}  // namespace

bool Unzip(const wxFileName& archive, const wxFileName& destination, UnzipCallback callback, void* context) {
  const wxString archiveName = archive.GetFullPath();
  wxString destName = destination.GetPath(wxPATH_GET_VOLUME);
  if (destName.empty()) destName = ".";
  const std::string dest = destName.utf8_string();

  ZipArchive zip;
  std::string error;
  if (!zip.Open(archiveName.utf8_string(), error)) {
    wxLogWarning("Cannot read archive '%s': %s", archiveName, error);
    return false;
  }

  // Judge every name first: an archive with one hostile entry is refused whole.
  std::vector<Plan> plans;
  plans.reserve(zip.Entries().size());
  std::set<std::string> seen, safeDirs;
  bool refused = false;
  for (const ZipEntry& e : zip.Entries()) {
    Plan plan{&e, {}, {}};
    const char* why = SplitName(e.name, plan.parts);
    if (why == nullptr) {
      for (const auto& part : plan.parts) plan.relative += (plan.relative.empty() ? "" : "/") + part;
      if (e.IsSymlink())
        why = "symlink entries are not extracted";
      else if (e.IsEncrypted())
        why = "encrypted entries are not supported";
      else if (!e.IsDir() && !e.MethodSupported())
        why = "compression method not supported";
      else if (!seen.insert(plan.relative).second)
        why = "duplicate name";
      else if (ThroughSymlink(dest, plan.parts, e.IsDir(), safeDirs))
        why = "path runs through a symlink";
    }
    if (why != nullptr) {
      wxLogWarning("Refusing entry '%s' of archive '%s': %s", wxString::FromUTF8(e.name.data(), e.name.size()),
                   archiveName, why);
      refused = true;
      continue;
    }
    plans.push_back(std::move(plan));
  }
  if (refused) return false;

  if (!wxFileName::DirExists(destName) && !wxFileName::Mkdir(destName, 0755, wxPATH_MKDIR_FULL)) {
    wxLogWarning("Cannot create folder '%s'", destName);
    return false;
  }
  int rootFd = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    wxLogWarning("Cannot open folder '%s': %s", destName, strerror(errno));
    return false;
  }
  bool ok = true;
  {
    Extractor extractor(rootFd);
    OfferedEntry offered;
    for (const Plan& plan : plans) {
      offered.Describe(*plan.entry, plan.relative);
      const wxString path = destName + "/" + wxString::FromUTF8(plan.relative.data(), plan.relative.size());
      if (callback != nullptr && !callback(context, &offered, &path)) continue;
      const bool written = plan.entry->IsDir() ? extractor.MakeDir(plan, error)
                                               : extractor.WriteFile(zip, plan, error);
      if (!written) {
        wxLogWarning("Cannot extract '%s' from archive '%s': %s", offered.GetInternalName(), archiveName, error);
        ok = false;
        break;
      }
    }
  }
  close(rootFd);
  if (ok && callback != nullptr) ok = callback(context, nullptr, nullptr);
  return ok;
}

}  // namespace NqaCore
