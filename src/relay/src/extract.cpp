#include "extract.h"

#include "description.h"
#include "files.h"
#include "offer.h"
#include "repository.h"

#include <zip.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace zourelay {
namespace {

// Splits an entry name into folder names and a last part by the rule of
// nq::SplitRelativePath (no absolute names, no "..", no empty or "." parts);
// a trailing slash marks a folder, and a backslash is refused outright.
bool splitEntry(const std::string &name, std::vector<std::string> &parts, bool &isFolder) {
  if (name.empty() || name.find('\\') != std::string::npos) return false;
  isFolder = name.back() == '/';
  return nq::SplitRelativePath(isFolder ? name.substr(0, name.size() - 1) : name, parts);
}

ZOURELAY_Status extractEntry(zip_t *archive, zip_uint64_t index, int destFd,
                             const std::vector<std::string> &parts, bool isFolder,
                             std::vector<unsigned char> &buffer) {
  int folder = nq::OpenFolderBelow(destFd, parts, isFolder ? parts.size() : parts.size() - 1, true);
  if (folder < 0) return ZOURELAY_E_EXTRACT;
  if (isFolder) {
    close(folder);
    return ZOURELAY_OK;
  }
  zip_stat_t st;
  zip_file_t *file = nullptr;
  if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      !(file = zip_fopen_index(archive, index, 0))) {
    close(folder);
    return ZOURELAY_E_BAD_PACKAGE;
  }
  const std::string &leaf = parts.back();
  std::string temp = tempLeaf(leaf);
  int out = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  ZOURELAY_Status status = out >= 0 ? ZOURELAY_OK : ZOURELAY_E_EXTRACT;
  zip_uint64_t written = 0;
  while (status > 0) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) status = ZOURELAY_E_BAD_PACKAGE;
    if (n <= 0) break;
    written += zip_uint64_t(n);
    if (written > st.size) status = ZOURELAY_E_BAD_PACKAGE;
    else if (!nq::WriteAll(out, buffer.data(), size_t(n))) status = ZOURELAY_E_EXTRACT;
  }
  zip_fclose(file);
  if (status > 0 && written != st.size) status = ZOURELAY_E_BAD_PACKAGE;
  if (out >= 0 && close(out) != 0 && status > 0) status = ZOURELAY_E_EXTRACT;
  if (status > 0 && renameat(folder, temp.c_str(), folder, leaf.c_str()) != 0)
    status = ZOURELAY_E_EXTRACT;
  if (status <= 0 && out >= 0) unlinkat(folder, temp.c_str(), 0);
  close(folder);
  return status;
}

}  // namespace

ZOURELAY_Status exportComponent(const std::string &repository, const ZOURELAY_EntityItem &component,
                                const std::string &destination) {
  const ZOURELAY_EntityItem *item = &component;
  Description repo;
  ZOURELAY_Status status = loadRepositoryDescription(repository, repo);
  if (status <= 0) return status;
  const Component *best = nullptr;
  for (const Product &p : repo.products)
    for (const Component &c : p.components) {
      if (!itemMatches(*item, c.item, true)) continue;
      const ZOU_Version &a = c.item.version;
      if (best) {
        const ZOU_Version &b = best->item.version;
        if (std::tie(a.major, a.minor, a.build, a.revision) <= std::tie(b.major, b.minor, b.build, b.revision))
          continue;
      }
      best = &c;
    }
  if (!best) return ZOURELAY_E_NO_COMPONENT;
  std::string path = repository + "/packages/" + best->file;
  status = verifyPackage(path, *best);
  if (status <= 0) return status;

  int error = 0;
  zip_t *archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return ZOURELAY_E_BAD_PACKAGE;
  zip_int64_t entries = zip_get_num_entries(archive, 0);
  std::vector<std::vector<std::string>> names(entries > 0 ? size_t(entries) : 0);
  std::vector<char> folderFlags(names.size());
  // Every entry is checked before anything is written.
  for (zip_int64_t i = 0; status > 0 && i < entries; ++i) {
    const char *name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    bool isFolder = false;
    if (!name || !splitEntry(name, names[size_t(i)], isFolder)) {
      status = ZOURELAY_E_UNSAFE_ENTRY;
      break;
    }
    folderFlags[size_t(i)] = isFolder;
    if (zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      mode_t mode = mode_t(attributes >> 16) & S_IFMT;
      if (mode != 0 && mode != S_IFREG && mode != S_IFDIR) status = ZOURELAY_E_UNSAFE_ENTRY;
    }
  }
  if (status > 0) {
    if (mkdir(destination.c_str(), 0755) != 0 && errno != EEXIST) status = ZOURELAY_E_EXTRACT;
  }
  int destFd = status > 0 ? open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (status > 0 && destFd < 0) status = ZOURELAY_E_EXTRACT;
  std::vector<unsigned char> buffer(1 << 16);
  for (zip_int64_t i = 0; status > 0 && i < entries; ++i)
    status = extractEntry(archive, zip_uint64_t(i), destFd, names[size_t(i)], folderFlags[size_t(i)], buffer);
  if (destFd >= 0) close(destFd);
  zip_discard(archive);
  return status;
}

}  // namespace zourelay
