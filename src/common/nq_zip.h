// nq_zip: the one ZIP reader of the project and the one set of rules by which
// every extractor (plugin installation and removal, the archive searcher,
// update.extract) judges entries, and by which it sets modes and times.
//
// ZipArchive reads the central directory of a ZIP file once and streams the
// data of single entries (stored or deflated), checking size and CRC-32.
// Deflated entries up to 1 MiB are inflated in one piece (libdeflate),
// larger ones stream through zlib. Names are kept as the raw bytes of the
// archive; PlanZipEntries judges them.
//
// Ownership: the archive keeps its file descriptor open until destroyed.
// Thread-safety: none; one thread at a time per object.
#pragma once

#include <sys/types.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nq_sysio.h"

struct libdeflate_decompressor;

namespace nq {

struct ZipEntry {
  std::string name;  // raw bytes as stored
  uint16_t madeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localHeaderOffset = 0;
  uint32_t externalAttributes = 0;
  int64_t mtime = -1;      // seconds since the epoch from an extra field, -1 when none
  uint64_t dataLimit = 0;  // where the next entry's local header (or the directory) begins

  bool IsDir() const { return !name.empty() && name.back() == '/'; }
  // Unix file type and permission bits, when the archive was made on Unix.
  uint32_t UnixMode() const { return (madeBy >> 8) == 3 ? externalAttributes >> 16 : 0; }
  bool IsSymlink() const { return (UnixMode() & 0170000) == 0120000; }
  bool IsEncrypted() const { return (flags & 1) != 0; }
  bool IsUtf8() const { return (flags & 0x800) != 0; }
  bool MethodSupported() const { return method == 0 || method == 8; }
};

// Text for a compression method: "9 (Deflate64)".
std::string ZipMethodText(uint16_t method);

// A raw entry name for a message: valid UTF-8 as it stands, every other byte
// and every control character as \xNN.
std::string EscapeZipName(const std::string& name);

// What an accepted entry becomes below the destination folder.
struct ZipPlan {
  size_t index = 0;                // in Entries()
  std::vector<std::string> parts;  // path components, never empty, ".", ".." or holding "/"
  std::string path;                // parts joined with "/"
  bool isDir = false;
  mode_t mode = 0644;  // as unzip sets it with umask 022, never wider
  int64_t mtime = -1;  // seconds since the epoch, -1 when not stored
};

// Judges one entry name: the path components, or the reason it is refused.
// A leading "./" and "." components are dropped; an entry naming the
// destination itself ("./") gives no components and no reason. A backslash
// is a separator in names from MS-DOS and Windows systems without a "/" (as
// unzip reads them) and refused anywhere else.
const char* SplitZipName(const ZipEntry& entry, std::vector<std::string>& parts);

class ZipArchive;

struct ZipRefusal {
  std::string name;    // escaped for messages
  std::string reason;  // "compression method 9 (Deflate64) not supported"
};

// Judges every entry of an opened archive before anything is written: fills
// `plans` (archive order) with the accepted ones and `refusals` with the
// others. True when none is refused.
bool PlanZipEntries(const ZipArchive& archive, std::vector<ZipPlan>& plans, std::vector<ZipRefusal>& refusals);

// Writes planned entries below the folder `rootFd`, never through a symlink:
// folders are created, files written under a temporary name and renamed
// into place. Modes and times of files are set as they are written; those
// of folder entries by Finish, once nothing more goes into them. The plans
// must outlive the writer.
class ZipTreeWriter {
 public:
  explicit ZipTreeWriter(int rootFd) : m_rootFd(rootFd) {}
  ZipTreeWriter(const ZipTreeWriter&) = delete;
  ZipTreeWriter& operator=(const ZipTreeWriter&) = delete;
  bool Write(ZipArchive& archive, const ZipPlan& plan, std::string& error);
  void Finish();

 private:
  int OpenDirs(const std::vector<std::string>& parts, size_t count, std::string& error);
  int m_rootFd;
  UniqueFd m_parentFd;
  std::string m_parentKey;
  std::vector<const ZipPlan*> m_folders;  // folder entries written, for Finish
};

class ZipArchive {
 public:
  ZipArchive() = default;
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Opens the file and reads its central directory. On failure `error` says why.
  bool Open(const std::string& path, std::string& error);
  // Same over bytes in memory (copied), for tests and fuzzing.
  bool OpenMemory(const std::string& bytes, std::string& error);

  const std::vector<ZipEntry>& Entries() const { return m_entries; }

  // Streams the entry's data to sink, which answers false to stop. Fails on
  // unsupported method, encryption, damaged data, wrong size or CRC.
  bool Read(const ZipEntry& entry, const std::function<bool(const char*, size_t)>& sink, std::string& error);
  bool ReadAll(const ZipEntry& entry, std::string& out, std::string& error);

 private:
  // Where the central directory is, as the end record gives it.
  struct DirectoryPlace {
    uint64_t count = 0;      // entries
    uint64_t size = 0;       // bytes
    uint64_t offset = 0;     // as recorded, before any prepended data
    uint64_t endRecord = 0;  // where the (ZIP64) end record begins
  };
  // One entry's packed data, and how much of it the local header's read
  // brought into m_in.
  struct PackedData {
    uint64_t offset = 0;  // in the file
    uint64_t size = 0;
    uint64_t consumed = 0;
    size_t bufferedStart = 0;
    size_t buffered = 0;
  };
  // What streaming produced so far.
  struct Unpacked {
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0;
  };

  bool ReadAt(uint64_t offset, char* buf, size_t length, std::string& error) const;
  bool ReadDirectory(std::string& error);
  bool FindEndRecord(DirectoryPlace& place, std::string& error) const;
  bool ReadZip64End(DirectoryPlace& place, std::string& error) const;
  void Grow(std::vector<char>& buf, size_t want);
  bool OpenData(const ZipEntry& entry, PackedData& data, std::string& error);
  bool NextInput(PackedData& data, const char*& bytes, size_t& length, std::string& error);
  bool CopyStored(PackedData& data, const std::function<bool(const char*, size_t)>& sink, Unpacked& out,
                  std::string& error);
  bool InflateStream(const ZipEntry& entry, PackedData& data, const std::function<bool(const char*, size_t)>& sink,
                     Unpacked& out, std::string& error);
  // Inflates a small deflated entry whose packed data is at `packed`.
  bool InflateWhole(const ZipEntry& entry, const char* packed,
                    const std::function<bool(const char*, size_t)>& sink, std::string& error);

  UniqueFd m_fd;
  std::string m_memory;  // OpenMemory's bytes
  bool m_inMemory = false;
  uint64_t m_size = 0;
  std::vector<ZipEntry> m_entries;
  std::vector<char> m_in, m_out;
  z_stream m_zs{};
  bool m_zsReady = false;
  ::libdeflate_decompressor* m_whole = nullptr;
};

}  // namespace nq
