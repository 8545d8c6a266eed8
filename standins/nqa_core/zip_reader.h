// ZipArchive: reads the central directory of a ZIP file once and streams the
// data of single entries (stored or deflated), checking size and CRC-32.
// Deflated entries up to 1 MiB are inflated in one piece (libdeflate),
// larger ones stream through zlib.
// Names are kept as the raw bytes of the archive; judging them is the
// caller's business.
//
// Ownership: the archive keeps its file descriptor open until destroyed.
// Thread-safety: none; one thread at a time per object.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct libdeflate_decompressor;

namespace NqaCore {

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

  bool IsDir() const { return !name.empty() && name.back() == '/'; }
  // Unix file type and permission bits, when the archive was made on Unix.
  uint32_t UnixMode() const { return (madeBy >> 8) == 3 ? externalAttributes >> 16 : 0; }
  bool IsSymlink() const { return (UnixMode() & 0170000) == 0120000; }
  bool IsEncrypted() const { return (flags & 1) != 0; }
  bool IsUtf8() const { return (flags & 0x800) != 0; }
  bool MethodSupported() const { return method == 0 || method == 8; }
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

  int m_fd = -1;
  std::string m_memory;  // OpenMemory's bytes
  bool m_inMemory = false;
  uint64_t m_size = 0;
  std::vector<ZipEntry> m_entries;
  std::vector<char> m_in, m_out;
  z_stream m_zs{};
  bool m_zsReady = false;
  ::libdeflate_decompressor* m_whole = nullptr;
};

}  // namespace NqaCore
