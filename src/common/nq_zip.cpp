// ZIP structures are little-endian at fixed offsets; every field is read
// with explicit shifts from a bounds-checked buffer.
#include "nq_zip.h"

#include <libdeflate.h>

#include "nq_sysio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

namespace nq {

namespace {

// Read with U32, the first signature is the bytes 50 4b 03 04, "PK" and two numbers. The sizes
// below cover only the fixed part of each record; names, extra fields and comments come on top.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kLocatorSize = 20;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// Bounds the buffer ReadDirectory allocates from a size the archive itself states: 256 MiB.
constexpr uint64_t kMaxDirectory = 256u << 20;
constexpr size_t kChunk = 1u << 20;
// Deflated entries up to this size (packed and unpacked) are inflated in one
// call of libdeflate, much faster than zlib's streaming inflate, in buffers
// reused from entry to entry; larger ones stream through zlib, whose buffers
// stay in the processor's cache.
constexpr uint64_t kWholeEntry = kChunk;

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) {
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as an int
  // would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t U64(const unsigned char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

}  // namespace

ZipArchive::~ZipArchive() {
  // Each decoder is made by the first entry that needs it, so either may be absent here;
  // inflateEnd may run only on a stream that inflateInit2 has set up.
  if (m_whole != nullptr) libdeflate_free_decompressor(m_whole);
  if (m_zsReady) inflateEnd(&m_zs);
}

bool ZipArchive::Open(const std::string& path, std::string& error) {
  // O_NONBLOCK: opening a FIFO in place of an archive must not hang; it is
  // then refused as not a regular file.
  m_fd.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!m_fd.valid()) {
    error = strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  // The size is taken once, at opening, and the later bounds checks compare against it. A file
  // that shrinks afterwards shows up as a short read in ReadAt.
  m_size = static_cast<uint64_t>(st.st_size);
  return ReadDirectory(error);
}

bool ZipArchive::OpenMemory(const std::string& bytes, std::string& error) {
  m_memory = bytes;
  // Switches ReadAt from the descriptor to m_memory. This and m_size must be set before
  // ReadDirectory, whose first step reads both.
  m_inMemory = true;
  m_size = m_memory.size();
  return ReadDirectory(error);
}

bool ZipArchive::ReadAt(uint64_t offset, char* buf, size_t length, std::string& error) const {
  // Compares by subtraction because offset + length could wrap: an offset of 2^64 - 10 with length
  // 20 would add up to 10 and pass.
  if (offset > m_size || length > m_size - offset) {
    error = "truncated archive";
    return false;
  }
  if (m_inMemory) {
    memcpy(buf, m_memory.data() + offset, length);
    return true;
  }
  const ssize_t n = nq::PReadFull(m_fd.get(), buf, length, static_cast<off_t>(offset));
  if (n != static_cast<ssize_t>(length)) {
    error = n < 0 ? strerror(errno) : "truncated archive";
    return false;
  }
  return true;
}

void ZipArchive::Grow(std::vector<char>& buf, size_t want) {
  // The buffer never shrinks, so m_in and m_out keep the largest size asked for so far and later
  // entries reuse it. A resize can move the storage, so a pointer taken from the buffer before a
  // call to Grow must be taken again.
  if (buf.size() < want) buf.resize(want);
}

// The end record sits in the last 22 bytes plus at most a 65535-byte comment;
// the last one whose comment fits is taken.
bool ZipArchive::FindEndRecord(DirectoryPlace& place, std::string& error) const {
  if (m_size < kEndSize) {
    error = "not a ZIP archive";
    return false;
  }
  // A 100-byte archive is read whole, from offset 0; one of 1,000,000 bytes gives a tail of 65557
  // bytes starting at 934443.
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(m_size, kEndSize + 65535));
  const uint64_t tailStart = m_size - tailSize;
  std::vector<char> tailBuf(tailSize);
  if (!ReadAt(tailStart, tailBuf.data(), tailSize, error)) return false;
  const auto* tail = reinterpret_cast<const unsigned char*>(tailBuf.data());
  size_t endPos = SIZE_MAX;
  // Walks backwards from the last place where a whole record fits; with a tail of exactly 22 bytes
  // only i = 0 is tried. The length test rejects a chance signature inside a comment when the
  // comment length read there would run past the end of the file. Bytes after the comment are
  // tolerated, since the record need not end exactly at the tail's end.
  for (size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (U32(tail + i) == kEndSig && i + kEndSize + U16(tail + i + 20) <= tailSize) {
      endPos = i;
      break;
    }
  }
  if (endPos == SIZE_MAX) {
    error = "not a ZIP archive";
    return false;
  }
  const unsigned char* end = tail + endPos;
  // Both disk numbers must be 0 and the entry count of this disk must equal the total, which holds
  // only for an archive in one piece.
  if (U16(end + 4) != 0 || U16(end + 6) != 0 || U16(end + 8) != U16(end + 10)) {
    error = "multi-part archives are not supported";
    return false;
  }
  place.count = U16(end + 10);
  place.size = U32(end + 12);
  place.offset = U32(end + 16);
  // Set before the ZIP64 step, which looks for its locator right in front of this position.
  place.endRecord = tailStart + endPos;
  if (place.count == 0xFFFF || place.size == 0xFFFFFFFF || place.offset == 0xFFFFFFFF)
    return ReadZip64End(place, error);
  return true;
}

// A field of the end record at its limit means the real values are in the
// ZIP64 end record, which its locator right before the end record points at.
bool ZipArchive::ReadZip64End(DirectoryPlace& place, std::string& error) const {
  unsigned char loc[kLocatorSize], e64[kEnd64Size];
  if (place.endRecord < kLocatorSize ||
      !ReadAt(place.endRecord - kLocatorSize, reinterpret_cast<char*>(loc), kLocatorSize, error) ||
      U32(loc) != kEnd64LocatorSig) {
    error = "damaged ZIP64 end record";
    return false;
  }
  // The locator gives the ZIP64 record's position as a 64-bit value taken from the archive; ReadAt
  // refuses one that lies outside the file.
  const uint64_t e64Offset = U64(loc + 8);
  if (!ReadAt(e64Offset, reinterpret_cast<char*>(e64), kEnd64Size, error) || U32(e64) != kEnd64Sig ||
      U64(e64 + 24) != U64(e64 + 32)) {
    error = "damaged ZIP64 end record";
    return false;
  }
  place.count = U64(e64 + 32);
  place.size = U64(e64 + 40);
  place.offset = U64(e64 + 48);
  // With ZIP64 the directory ends where this record begins, so ReadDirectory has to count back
  // from here and not from the older end record.
  place.endRecord = e64Offset;
  return true;
}

namespace {

// ZIP64 extra field: the 64-bit values of the fields that hold all ones, in
// order. False when a value is missing.
bool ApplyZip64Extra(const unsigned char* x, size_t extraLen, ZipEntry& e) {
  const unsigned char* xEnd = x + extraLen;
  // The extra data is a chain of blocks, each a 2-byte id, a 2-byte length and that many bytes. A
  // remainder too short for a header, or a block longer than what is left, ends the walk without
  // an error.
  while (xEnd - x >= 4) {
    const uint16_t id = U16(x), len = U16(x + 2);
    if (static_cast<size_t>(xEnd - x - 4) < len) break;
    if (id == 0x0001) {
      const unsigned char* v = x + 4;
      const unsigned char* vEnd = v + len;
      // Takes the next 8 bytes only for a field that is all ones, so the values close up. With
      // size 1000 and a packed size of 0xFFFFFFFF, the first value in the block is the packed
      // size. The order of the three calls below is therefore part of the format. Without such a
      // block, 0xFFFFFFFF stands as a real size of 4294967295.
      auto take = [&](uint64_t& field) {
        if (field != 0xFFFFFFFF) return true;
        if (vEnd - v < 8) return false;
        field = U64(v);
        v += 8;
        return true;
      };
      if (!take(e.size) || !take(e.compressedSize) || !take(e.localHeaderOffset)) return false;
    }
    x += 4 + len;
  }
  return true;
}

// Modification time from the extended timestamp field (Unix seconds) or,
// failing that, the NTFS field (100 ns units since 1601); -1 when neither.
int64_t ExtraModTime(const unsigned char* x, size_t extraLen) {
  const unsigned char* xEnd = x + extraLen;
  int64_t ntfs = -1;
  while (xEnd - x >= 4) {
    const uint16_t id = U16(x), len = U16(x + 2);
    if (static_cast<size_t>(xEnd - x - 4) < len) break;
    const unsigned char* v = x + 4;
    // Bit 0 of the flags says that a modification time is present. It returns at once, so this
    // field wins even when an NTFS field came before it. The value is signed: a time before 1970
    // comes out negative, which PlanZipEntries treats as no time.
    if (id == 0x5455 && len >= 5 && (v[0] & 1) != 0) return static_cast<int32_t>(U32(v + 1));
    // The block holds 4 reserved bytes, then attribute 1 with its 24 bytes of times, the
    // modification time first: 4 + 4 + 24 gives the 32 required.
    if (id == 0x000a && len >= 32 && U16(v + 4) == 1 && U16(v + 6) >= 24) {
      const uint64_t ticks = U64(v + 8);
      // Ticks become seconds, then the distance between 1601 and 1970 is taken off:
      // 116444736000000000 ticks are 11644473600 seconds and give 0.
      ntfs = static_cast<int64_t>(ticks / 10000000) - INT64_C(11644473600);
    }
    x += 4 + len;
  }
  return ntfs;
}

// One central directory record at c, with `available` bytes of the
// directory from there on; `length` is the record's whole length.
bool ParseCentralRecord(const unsigned char* c, size_t available, ZipEntry& e, size_t& length,
                        std::string& error) {
  if (available < kCentralSize || U32(c) != kCentralSig) {
    error = "damaged central directory";
    return false;
  }
  const size_t nameLen = U16(c + 28), extraLen = U16(c + 30), commentLen = U16(c + 32);
  // The fixed part was checked above, so the subtraction cannot wrap. Three 16-bit lengths cannot
  // overflow the sum.
  if (available - kCentralSize < nameLen + extraLen + commentLen) {
    error = "damaged central directory";
    return false;
  }
  e.madeBy = U16(c + 4);
  e.flags = U16(c + 8);
  e.method = U16(c + 10);
  e.dosTime = U16(c + 12);
  e.dosDate = U16(c + 14);
  e.crc = U32(c + 16);
  e.compressedSize = U32(c + 20);
  e.size = U32(c + 24);
  e.externalAttributes = U32(c + 38);
  e.localHeaderOffset = U32(c + 42);
  e.name.assign(reinterpret_cast<const char*>(c + kCentralSize), nameLen);
  // Has to follow the assignments above, because it replaces the sizes and the offset that were
  // read as all ones.
  if (!ApplyZip64Extra(c + kCentralSize + nameLen, extraLen, e)) {
    error = "damaged ZIP64 field";
    return false;
  }
  e.mtime = ExtraModTime(c + kCentralSize + nameLen, extraLen);
  // Set only on success; ReadDirectory steps to the next record by it.
  length = kCentralSize + nameLen + extraLen + commentLen;
  return true;
}

}  // namespace

bool ZipArchive::ReadDirectory(std::string& error) {
  DirectoryPlace place;
  if (!FindEndRecord(place, error)) return false;
  // Data prepended to the archive (a self-extracting stub) shifts every
  // offset; the directory ends where the end record begins.
  if (place.size > place.endRecord || place.size > kMaxDirectory || place.count > place.size / kCentralSize) {
    error = "damaged central directory";
    return false;
  }
  const uint64_t dirStart = place.endRecord - place.size;
  // Keeps the subtraction below from wrapping, as the stated offset may lie before the real start
  // but not after it.
  if (place.offset > dirStart) {
    error = "damaged central directory";
    return false;
  }
  // With the end record at 1500, a directory of 200 bytes and a stated offset of 1000, the
  // directory starts at 1300 and the shift is 300. An entry recorded at 0 is then read at 300.
  const uint64_t shift = dirStart - place.offset;

  std::vector<char> dirBuf(static_cast<size_t>(place.size));
  if (!ReadAt(dirStart, dirBuf.data(), dirBuf.size(), error)) return false;
  const auto* dir = reinterpret_cast<const unsigned char*>(dirBuf.data());
  size_t pos = 0;
  m_entries.clear();
  // The count was held to size / 46 above, so a false count cannot ask for more than the directory
  // has room for: 460 bytes allow 10 entries.
  m_entries.reserve(static_cast<size_t>(place.count));
  for (uint64_t i = 0; i < place.count; ++i) {
    ZipEntry e;
    size_t length = 0;
    if (!ParseCentralRecord(dir + pos, dirBuf.size() - pos, e, length, error)) return false;
    // Tested in the archive's own offsets, before the shift. It guarantees that each header starts
    // no later than dirStart, which the subtraction for `room` below relies on.
    if (e.localHeaderOffset > place.offset) {
      error = "damaged central directory";
      return false;
    }
    e.localHeaderOffset += shift;
    m_entries.push_back(std::move(e));
    pos += length;
  }
  // Each entry's header and data must end before the next entry (in file
  // order) begins: entries that share or overlap data are damage (or a
  // decompression bomb). The local header's own extra field is checked when
  // the entry is read.
  std::vector<size_t> order(m_entries.size());
  // Sorts indexes and leaves m_entries alone, since PlanZipEntries records positions in that list
  // and its order is the archive's.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return m_entries[a].localHeaderOffset < m_entries[b].localHeaderOffset; });
  for (size_t k = 0; k < order.size(); ++k) {
    ZipEntry& e = m_entries[order[k]];
    // The last entry in file order has to end before the directory. OpenData uses this limit again
    // once it knows the real start of the data.
    e.dataLimit = k + 1 < order.size() ? m_entries[order[k + 1]].localHeaderOffset : dirStart;
    const uint64_t room = e.dataLimit - e.localHeaderOffset;
    // With headers at 0 and 100 and a 5-byte name, 100 - 30 - 5 leaves 65 bytes: a packed size of
    // 60 passes, 70 is refused. Two records pointing at the same header leave a room of 0 and fail
    // the first test, which also keeps the second from wrapping.
    if (room < kLocalSize + e.name.size() || e.compressedSize > room - kLocalSize - e.name.size()) {
      error = "overlapping entries";
      return false;
    }
  }
  return true;
}

// Checks the entry, locates its data through OpenData and takes one of three routes. A small
// deflated entry is inflated whole and reaches the sink only after its size and CRC are verified.
// Stored and large deflated entries reach the sink piece by piece, before the CRC is known, so a
// sink must be ready to throw away what it got when this answers false.
bool ZipArchive::Read(const ZipEntry& e, const std::function<bool(const char*, size_t)>& sink,
                      std::string& error) {
  if (e.IsEncrypted()) {
    error = "encrypted entries are not supported";
    return false;
  }
  if (!e.MethodSupported()) {
    error = "compression method " + ZipMethodText(e.method) + " not supported";
    return false;
  }
  PackedData data;
  if (!OpenData(e, data, error)) return false;
  if (e.method == 8 && e.size <= kWholeEntry && e.compressedSize <= kWholeEntry) {
    const char* packed = m_in.data() + data.bufferedStart;
    // The first read can fall short when the local name and extra field together exceed 512 bytes,
    // or when it was capped at kChunk. The packed data is then read again from its start, over the
    // header, which is no longer needed. Grow may move m_in, so `packed` is set anew.
    if (data.buffered < e.compressedSize) {
      Grow(m_in, static_cast<size_t>(e.compressedSize));
      if (!ReadAt(data.offset, m_in.data(), static_cast<size_t>(e.compressedSize), error)) return false;
      packed = m_in.data();
    }
    return InflateWhole(e, packed, sink, error);
  }

  Unpacked out;
  if (!(e.method == 0 ? CopyStored(data, sink, out, error) : InflateStream(e, data, sink, out, error)))
    return false;
  // InflateStream stops an entry that grows too large; this also catches one that ends too early.
  if (out.size != e.size) {
    error = "entry size differs from the recorded size";
    return false;
  }
  if (out.crc != e.crc) {
    error = "CRC mismatch";
    return false;
  }
  return true;
}

// Reads the local header and finds the entry's data after it. One read brings
// the header and, for small entries, the data too.
bool ZipArchive::OpenData(const ZipEntry& e, PackedData& data, std::string& error) {
  // Answers 0 for a header offset at or past the end, where a plain subtraction would wrap.
  const uint64_t available = m_size > e.localHeaderOffset ? m_size - e.localHeaderOffset : 0;
  // Names and extra fields are short in practice; when they are longer, the
  // data simply starts beyond this first read.
  size_t first = static_cast<size_t>(std::min<uint64_t>({available, kChunk, kLocalSize + 512 + e.compressedSize}));
  if (first < kLocalSize) {
    error = "truncated archive";
    return false;
  }
  Grow(m_in, first);
  if (!ReadAt(e.localHeaderOffset, m_in.data(), first, error)) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(m_in.data());
  if (U32(h) != kLocalSig) {
    error = "damaged local header";
    return false;
  }
  // The local header must not tell another reader something that changes
  // what is written: another method, name or encryption, or (when the sizes
  // are not deferred to a data descriptor) another CRC or packed size.
  const bool deferred = (U16(h + 6) & 8) != 0;
  // All ones here means that the real packed size is in the local ZIP64 field, so that value is
  // let through without a comparison.
  const uint32_t localPacked = U32(h + 18);
  if (U16(h + 8) != e.method || U16(h + 26) != e.name.size() || ((U16(h + 6) ^ e.flags) & 1) != 0 ||
      (!deferred && (U32(h + 14) != e.crc || (localPacked != 0xFFFFFFFF && localPacked != e.compressedSize)))) {
    error = "local header disagrees with the central directory";
    return false;
  }
  // Uses the lengths from the local header, because its extra field may differ in length from the
  // one in the central directory.
  data.offset = e.localHeaderOffset + kLocalSize + U16(h + 26) + U16(h + 28);
  data.size = e.compressedSize;
  if (data.offset > m_size || e.compressedSize > m_size - data.offset) {
    error = "truncated archive";
    return false;
  }
  // ReadDirectory could not count the local extra field. A long one can push the data into the
  // next entry, and that is caught here.
  if (data.offset > e.dataLimit || e.compressedSize > e.dataLimit - data.offset) {
    error = "overlapping entries";
    return false;
  }
  // Stored data is copied as it is, so both sizes must agree before any byte is handed out.
  if (e.method == 0 && e.compressedSize != e.size) {
    error = "damaged entry sizes";
    return false;
  }
  data.bufferedStart = static_cast<size_t>(data.offset - e.localHeaderOffset);
  // For 2000 packed bytes, 30 + 512 + 2000 = 2542 bytes are read. With a 10-byte name and no extra
  // field the data begins at 40, so 2502 bytes follow and the whole entry, 2000 bytes, counts as
  // buffered. The rest belongs to whatever comes next in the file.
  const size_t buffered = first > data.bufferedStart ? first - data.bufferedStart : 0;
  data.buffered = static_cast<size_t>(std::min<uint64_t>(buffered, e.compressedSize));
  return true;
}

// The next piece of packed data: first what OpenData's read brought, then
// chunks read into m_in, valid until the next call.
bool ZipArchive::NextInput(PackedData& data, const char*& bytes, size_t& length, std::string& error) {
  if (data.buffered != 0) {
    bytes = m_in.data() + data.bufferedStart;
    length = data.buffered;
    // Hands the buffered piece out once; later calls read from the file, overwriting m_in.
    data.buffered = 0;
  } else {
    // Callers must check that consumed is below size first, since at the end this would give a
    // piece of 0 bytes.
    length = static_cast<size_t>(std::min<uint64_t>(kChunk, data.size - data.consumed));
    Grow(m_in, length);
    if (!ReadAt(data.offset + data.consumed, m_in.data(), length, error)) return false;
    bytes = m_in.data();
  }
  data.consumed += length;
  return true;
}

bool ZipArchive::CopyStored(PackedData& data, const std::function<bool(const char*, size_t)>& sink, Unpacked& out,
                            std::string& error) {
  // An empty entry skips the loop, so the sink is not called for it.
  while (data.consumed < data.size) {
    const char* bytes;
    size_t length;
    if (!NextInput(data, bytes, length, error)) return false;
    out.crc = crc32(out.crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(length));
    out.size += length;
    if (!sink(bytes, length)) {
      error = "write failed";
      return false;
    }
  }
  return true;
}

bool ZipArchive::InflateStream(const ZipEntry& e, PackedData& data,
                               const std::function<bool(const char*, size_t)>& sink, Unpacked& out,
                               std::string& error) {
  if (!m_zsReady) {
    // The negative window size selects raw deflate, as ZIP stores it, without the zlib header and
    // checksum. The stream is set up once and only reset for later entries, which saves allocating
    // its window again.
    if (inflateInit2(&m_zs, -MAX_WBITS) != Z_OK) {
      error = "out of memory";
      return false;
    }
    m_zsReady = true;
  } else {
    inflateReset(&m_zs);
  }
  // An entry recorded as empty still has a deflate stream to run to its end, and inflate can't
  // finish with a buffer of 0 bytes; hence at least 1.
  const size_t outSize = static_cast<size_t>(std::min<uint64_t>(kChunk, std::max<uint64_t>(e.size, 1)));
  Grow(m_out, outSize);
  int rc = Z_OK;
  bool outputFull = false;  // inflate may hold more output without new input
  while (rc != Z_STREAM_END) {
    if (m_zs.avail_in == 0 && !outputFull) {
      // The packed data has run out and the stream has not reported its end, so the entry is cut
      // short. Stopping here also keeps NextInput inside the entry.
      if (data.consumed == data.size) {
        error = "damaged compressed data";
        return false;
      }
      const char* bytes;
      size_t length;
      if (!NextInput(data, bytes, length, error)) return false;
      // The input buffer holds the data until the next call of NextInput.
      m_zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
      m_zs.avail_in = static_cast<uInt>(length);
    }
    m_zs.next_out = reinterpret_cast<Bytef*>(m_out.data());
    m_zs.avail_out = static_cast<uInt>(outSize);
    rc = inflate(&m_zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      error = "damaged compressed data";
      return false;
    }
    const size_t got = outSize - m_zs.avail_out;
    outputFull = m_zs.avail_out == 0;
    out.size += got;
    // Tested after each round and before the sink, so data that expands far beyond its recorded
    // size stops within one buffer and the excess is never written.
    if (out.size > e.size) {
      error = "entry larger than recorded";
      return false;
    }
    out.crc = crc32(out.crc, reinterpret_cast<const Bytef*>(m_out.data()), static_cast<uInt>(got));
    // A round may take in input without giving any output yet; the sink is not called for that.
    if (got != 0 && !sink(m_out.data(), got)) {
      error = "write failed";
      return false;
    }
  }
  // Packed bytes left over after the end of the stream are dropped. The loop asks for input only
  // when avail_in is 0, so they would otherwise be taken as the start of the next entry.
  m_zs.avail_in = 0;
  return true;
}

bool ZipArchive::InflateWhole(const ZipEntry& e, const char* packed,
                              const std::function<bool(const char*, size_t)>& sink, std::string& error) {
  // The decompressor is allocated for the first small entry and kept for the following ones until
  // the destructor frees it.
  if (m_whole == nullptr && (m_whole = libdeflate_alloc_decompressor()) == nullptr) {
    error = "out of memory";
    return false;
  }
  const size_t size = static_cast<size_t>(e.size);
  // At least one byte, so that an empty entry also has a real output pointer.
  Grow(m_out, std::max<size_t>(size, 1));
  char* out = m_out.data();
  size_t produced = 0;
  // Passing `produced` makes libdeflate accept a result shorter than the buffer; the comparison
  // after the switch then refuses it with a reason of its own.
  switch (libdeflate_deflate_decompress(m_whole, packed, static_cast<size_t>(e.compressedSize), out, size,
                                        &produced)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_INSUFFICIENT_SPACE: error = "entry larger than recorded"; return false;
    default: error = "damaged compressed data"; return false;
  }
  if (produced != size) {
    error = "entry size differs from the recorded size";
    return false;
  }
  if (libdeflate_crc32(0, out, size) != e.crc) {
    error = "CRC mismatch";
    return false;
  }
  // Comes last, so the sink sees only verified data, in a single call, or no call for an empty
  // entry.
  if (size != 0 && !sink(out, size)) {
    error = "write failed";
    return false;
  }
  return true;
}

bool ZipArchive::ReadAll(const ZipEntry& e, std::string& out, std::string& error) {
  out.clear();
  // The recorded size is only a claim until the data is read, so at most 4 MiB is reserved ahead
  // and the string grows with what really arrives. After a failure `out` may hold part of the
  // entry.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(e.size, 4u << 20)));
  return Read(
      e,
      [&](const char* data, size_t length) {
        out.append(data, length);
        return true;
      },
      error);
}

}  // namespace nq

namespace nq {

std::string ZipMethodText(uint16_t method) {
  static const struct {
    uint16_t method;
    const char* name;
  } kNames[] = {{0, "Stored"},  {1, "Shrunk"},     {2, "Reduced"},   {3, "Reduced"},    {4, "Reduced"},
                {5, "Reduced"}, {6, "Imploded"},   {8, "Deflate"},   {9, "Deflate64"},  {12, "BZIP2"},
                {14, "LZMA"},   {18, "IBM TERSE"}, {19, "IBM LZ77"}, {93, "Zstandard"}, {94, "MP3"},
                {95, "XZ"},     {96, "JPEG"},      {97, "WavPack"},  {98, "PPMd"},      {99, "AES"}};
  // Method 8 gives "8 (Deflate)"; a number missing from the table, such as 7, gives just "7".
  for (const auto& n : kNames)
    if (n.method == method) return std::to_string(method) + " (" + n.name + ")";
  return std::to_string(method);
}

namespace {

// Length of the valid UTF-8 sequence at s[i] (no overlong forms, surrogates
// or values past U+10FFFF), 0 when there is none.
size_t Utf8Length(const std::string& s, size_t i) {
  // Needs i below s.size(), as the first byte is read without a check.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 could only begin overlong forms and F5 upwards lies past U+10FFFF, so neither is
  // accepted as a first byte; nor is a lone continuation byte (80 to BF).
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds 6 bits: E2 82 AC goes from 2 to 130 to 8364, which is U+20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses E0 80 80, an overlong zero, and ED A0 80, the surrogate D800. Two-byte forms need no
  // test, since a first byte of C2 already means at least 0x80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Hosts whose names use "\" as their separator (MS-DOS, OS/2, Windows NTFS, VFAT).
bool FromDosFamily(const ZipEntry& e) {
  // The high byte of madeBy names the host system, the low byte a version.
  const unsigned host = e.madeBy >> 8;
  return host == 0 || host == 6 || host == 11 || host == 14;
}

int64_t DosTime(const ZipEntry& e) {
  // A zero date means none was stored; month and day 0 would otherwise be normalised by mktime
  // into some earlier day.
  if (e.dosDate == 0) return -1;
  struct tm t {};
  // Seven bits of years since 1980, four of month, five of day: 0x5021 gives 40, 1 and 1, hence
  // tm_year 120, tm_mon 0 and tm_mday 1. Seconds are kept in steps of two. The -1 in tm_isdst
  // leaves it to mktime whether summer time applied.
  t.tm_year = ((e.dosDate >> 9) & 0x7f) + 80;
  t.tm_mon = ((e.dosDate >> 5) & 0x0f) - 1;
  t.tm_mday = e.dosDate & 0x1f;
  t.tm_hour = (e.dosTime >> 11) & 0x1f;
  t.tm_min = (e.dosTime >> 5) & 0x3f;
  t.tm_sec = (e.dosTime & 0x1f) * 2;
  t.tm_isdst = -1;
  const time_t when = mktime(&t);  // stored as local time, as unzip reads it
  return when == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(when);
}

// Shared by the whole process, so writers on different threads take different temporary names; the
// process id in the name separates processes.
std::atomic<unsigned> g_tempCounter{0};

}  // namespace

std::string EscapeZipName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const size_t n = Utf8Length(name, i);
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // A byte that starts no valid sequence is escaped alone and the scan goes on at the next one,
    // while valid characters are copied whole. A newline becomes \x0a. The backslash is doubled so
    // that a name containing the text \x0a can't be mistaken for an escape.
    if (n == 0 || c < 0x20 || c == 0x7f || c == '\\') {
      if (c == '\\') {
        out += "\\\\";
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    out.append(name, i, n);
    i += n;
  }
  return out;
}

// Answers null when the name is acceptable, else the reason as a constant string. After a refusal
// `parts` may hold the components found so far, so it is only meaningful with a null answer.
const char* SplitZipName(const ZipEntry& e, std::vector<std::string>& parts) {
  parts.clear();
  std::string name = e.name;
  if (name.empty()) return "empty name";
  if (name.find('\0') != std::string::npos) return "name contains a NUL byte";
  if (!IsUtf8(name)) return "name is not UTF-8";
  if (name.find('\\') != std::string::npos) {
    // A backslash is a separator only if the entry comes from such a host and has no slash as
    // well: "dir\file" becomes "dir/file", while "a\b/c" is refused as ambiguous.
    if (!FromDosFamily(e) || name.find('/') != std::string::npos) return "name contains a backslash";
    std::replace(name.begin(), name.end(), '\\', '/');
  }
  // Follows the replacement, so a leading backslash from such a host counts as absolute too.
  if (name.front() == '/') return "absolute name";
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    // Refused even where the result would stay inside, as in "a/../b". By contrast "a//./b/"
    // simply yields a and b, and "./" yields no parts with a null answer, a case the caller must
    // handle.
    if (part == "..") return "name leaves the destination folder";
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return nullptr;
}

// Judges the entire archive before anything is written. A refused entry does not end the loop, so
// one pass collects all the reasons. Refusals are appended without clearing the list, and the
// answer is whether it is empty, so the caller should pass an empty one.
bool PlanZipEntries(const ZipArchive& archive, std::vector<ZipPlan>& plans, std::vector<ZipRefusal>& refusals) {
  const std::vector<ZipEntry>& entries = archive.Entries();
  plans.clear();
  plans.reserve(entries.size());
  // `seen` holds the paths taken by files and folders, `files` those of accepted files only.
  // Together they catch a file and a folder claiming one path, whichever comes first in the
  // archive.
  std::set<std::string> seen, files;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    ZipPlan plan;
    plan.index = i;
    const char* why = SplitZipName(e, plan.parts);
    const uint32_t unixMode = e.UnixMode();
    // The file type bits of the Unix mode; 0 when none is recorded, which passes the type tests
    // below.
    const uint32_t type = unixMode & 0170000;
    plan.isDir = !e.name.empty() && (e.name.back() == '/' || (e.name.back() == '\\' && FromDosFamily(e)));
    if (why == nullptr && plan.parts.empty()) {
      if (plan.isDir) continue;  // "./": the destination itself
      why = "empty name";
    }
    if (why == nullptr) {
      for (const auto& part : plan.parts) plan.path += (plan.path.empty() ? "" : "/") + part;
      std::string ancestor;
      for (size_t k = 0; k + 1 < plan.parts.size() && why == nullptr; ++k) {
        // For "a/b/c" this tries "a" and "a/b", finding a file listed earlier where a folder is
        // now needed.
        ancestor += (k == 0 ? "" : "/") + plan.parts[k];
        if (files.count(ancestor) != 0) why = "a file of the archive stands where its folder would be";
      }
      const std::string below = plan.path + "/";
      // Finds the opposite order: "a/b" accepted earlier, now a file "a". In the sorted set the
      // first path not below "a/" starts with "a/" exactly when something lies under it. Searching
      // for "a" alone could stop at "a-b", which sorts in between. The iterator stays valid
      // through the insert below, as a set's iterators do.
      const auto after = seen.lower_bound(below);
      // The order matters, because the duplicate test also inserts the path: an entry refused by
      // an earlier test does not claim its name.
      if (why == nullptr && type == 0120000)
        why = "symbolic links are not extracted";
      else if (why == nullptr && type != 0 && type != 0100000 && type != 0040000)
        why = "devices, FIFOs and sockets are not extracted";
      else if (why == nullptr && e.IsEncrypted())
        why = "encrypted entries are not supported";
      else if (why == nullptr && !plan.isDir && !e.MethodSupported())
        why = "compression method not supported";
      else if (why == nullptr && !seen.insert(plan.path).second)
        why = "duplicate name";
      else if (why == nullptr && !plan.isDir && after != seen.end() && after->compare(0, below.size(), below) == 0)
        why = "a file of the archive stands where its folder would be";
    }
    if (why != nullptr) {
      std::string reason = why;
      if (reason == "compression method not supported")
        reason = "compression method " + ZipMethodText(e.method) + " not supported";
      // The name is escaped because it comes from the archive and may hold control characters or
      // invalid bytes.
      refusals.push_back({EscapeZipName(e.name), reason});
      continue;
    }
    if (!plan.isDir) files.insert(plan.path);
    // Modes as unzip sets them under umask 022: the owner's bits and the
    // executable bits kept, group and other at most read and execute, never
    // set-user-ID, set-group-ID or sticky; 0644 or 0755 without a Unix mode.
    const uint32_t perms = unixMode & 0777;
    // A recorded 0664 becomes 0644 and 0600 stays as it is.
    plan.mode = static_cast<mode_t>(perms != 0 ? (perms & 0755) : (plan.isDir ? 0755 : 0644));
    // The time from the extra field needs no time zone, so it is preferred over the DOS time; when
    // both are absent the -1 makes the writer leave the time alone.
    plan.mtime = e.mtime >= 0 ? e.mtime : DosTime(e);
    plans.push_back(std::move(plan));
  }
  return refusals.empty();
}

// Answers a descriptor that m_parentFd owns: the caller must not close it, and it is good only
// until the next call that opens another folder, or Finish.
int ZipTreeWriter::OpenDirs(const std::vector<std::string>& parts, size_t count, std::string& error) {
  std::string key;
  // The key for a and b is "a/b/", and for a count of 0 it is empty, standing for the root folder.
  // Entries of one folder usually follow each other, so the match below saves walking the path
  // again for each file.
  for (size_t i = 0; i < count; ++i) key += parts[i] + "/";
  if (m_parentFd.valid() && key == m_parentKey) return m_parentFd.get();
  // Closed before the new walk, so that after a failure the old key can't match a descriptor.
  m_parentFd.reset();
  const int fd = OpenFolderBelow(m_rootFd, parts, count, true, 0755);
  if (fd < 0) {
    error = errno == ELOOP || errno == ENOTDIR ? "path runs through a symlink or a file"
                                               : std::string("cannot create folder: ") + strerror(errno);
    return -1;
  }
  m_parentKey = key;
  m_parentFd.reset(fd);
  return fd;
}

bool ZipTreeWriter::Write(ZipArchive& archive, const ZipPlan& plan, std::string& error) {
  if (plan.isDir) {
    // Made writable for what goes into it; its own mode comes with Finish.
    if (OpenDirs(plan.parts, plan.parts.size(), error) < 0) return false;
    // Keeps a pointer, not a copy: the plans must stay alive and in place until Finish has run.
    m_folders.push_back(&plan);
    return true;
  }
  // Relies on PlanZipEntries, which lets no plan through without parts; an empty list would make
  // this count wrap.
  const int dir = OpenDirs(plan.parts, plan.parts.size() - 1, error);
  if (dir < 0) return false;
  const std::string& name = plan.parts.back();
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; !fd.valid() && attempt < 100; ++attempt) {
    temp = ".nqzip-" + std::to_string(getpid()) + "-" + std::to_string(g_tempCounter.fetch_add(1)) + ".tmp";
    // O_EXCL means that an existing file or symlink of this name is never opened. Only EEXIST
    // leads to another try with the next number; other errors would repeat, so they end the loop.
    fd.reset(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plan.mode));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) {
    error = std::string("cannot create file: ") + strerror(errno);
    return false;
  }
  // The data goes to the temporary file before its CRC is known. A mismatch makes `ok` false, and
  // the file is then removed without having been seen under its final name.
  bool ok = archive.Read(
      archive.Entries()[plan.index],
      [&](const char* data, size_t length) {
        if (WriteAll(fd.get(), data, length)) return true;
        error = std::string("write failed: ") + strerror(errno);
        return false;
      },
      error);
  // Follows the last write, which would set the time to now. The result is not read: a file whose
  // time can't be set is still a complete one.
  if (ok && plan.mtime >= 0) {
    const struct timespec times[2] = {{static_cast<time_t>(plan.mtime), 0}, {static_cast<time_t>(plan.mtime), 0}};
    futimens(fd.get(), times);
  }
  // Closes in either case, and before the rename, so that a write error reported only at closing
  // still keeps the file from its final name.
  if (!fd.close() && ok) {
    error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  // Both names are in the same folder, so the rename replaces an existing file in one step.
  if (ok && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    error = std::string("cannot rename into place: ") + strerror(errno);
    ok = false;
  }
  if (!ok) unlinkat(dir, temp.c_str(), 0);
  return ok;
}

// Must run after the last Write. Folder modes and times wait until here because a mode such as
// 0555 would keep files from being created inside, and each new file would change the folder's
// time.
void ZipTreeWriter::Finish() {
  m_parentFd.reset();
  // Deepest first, so that setting a folder's time is not undone by a change
  // inside it.
  std::sort(m_folders.begin(), m_folders.end(),
            [](const ZipPlan* a, const ZipPlan* b) { return a->parts.size() > b->parts.size(); });
  // Going deepest first also matters for the modes: reaching "a/b" passes through "a", which could
  // be barred once "a" has received a mode without the execute bit. A folder that can't be opened
  // any more is skipped, and failures to set mode or time are not reported.
  for (const ZipPlan* plan : m_folders) {
    const UniqueFd fd(OpenFolderBelow(m_rootFd, plan->parts, plan->parts.size()));
    if (!fd.valid()) continue;
    fchmod(fd.get(), plan->mode);
    if (plan->mtime >= 0) {
      const struct timespec times[2] = {{static_cast<time_t>(plan->mtime), 0},
                                        {static_cast<time_t>(plan->mtime), 0}};
      futimens(fd.get(), times);
    }
  }
  // Drops the pointers, so the plans may be released after this.
  m_folders.clear();
}

}  // namespace nq
