// A small ZIP writer for tests and benchmarks: it builds archives in memory
// with whatever names, modes and flaws a case needs (hostile names, symlink
// entries, duplicates, wrong CRCs), which ordinary tools refuse to make.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ziptest {

struct Item {
  std::string name;
  std::string data;
  bool deflate = false;
  uint32_t unixMode = 0100644;  // 0120777 for a symlink, 040755 for a folder
  bool badCrc = false;
};

inline Item File(std::string name, std::string data, bool deflate = false) {
  Item i;
  i.name = std::move(name);
  i.data = std::move(data);
  i.deflate = deflate;
  return i;
}

// The name is stored as given, so a caller who wants the trailing slash that marks a folder in ZIP
// must pass it.
inline Item Dir(std::string name) {
  Item i;
  i.name = std::move(name);
  i.unixMode = 040755;
  return i;
}

// A symlink's target travels as the entry's data; only the mode tells it from a regular file.
inline Item Symlink(std::string name, std::string target) {
  Item i;
  i.name = std::move(name);
  i.data = std::move(target);
  i.unixMode = 0120777;
  return i;
}

// Low byte first, as ZIP requires: 0x0800 becomes the bytes 00 08. Higher bits are dropped, so
// lengths and counts must stay below 65536.
inline void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

// Negative window bits give a raw deflate stream without zlib header or trailer, the form ZIP
// method 8 expects. The buffer has deflateBound's worst-case size, so a single Z_FINISH call can
// complete the stream.
inline std::string Deflate(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Writes each item's local header, name and body to `out` while collecting its directory record in
// `central`, which follows after the last item. Names are neither checked nor compared, so
// duplicates pass through.
inline std::string Build(const std::vector<Item>& items) {
  std::string out, central;
  for (const Item& it : items) {
    // Taken before the local header is appended, because the directory record must point at that
    // header's first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())));
    // XOR with a nonzero constant always changes the CRC. Both headers get the same wrong value,
    // so they agree with each other but not with the data.
    if (it.badCrc) crc ^= 0xdeadbeef;
    const std::string body = it.deflate ? Deflate(it.data) : it.data;
    const uint16_t method = it.deflate ? 8 : 0;
    // Packed DOS time and date, fixed at 12:30:00 on 15 June 2024, so the clock never alters the
    // output.
    const uint16_t time = (12 << 11) | (30 << 5), date = ((2024 - 1980) << 9) | (6 << 5) | 15;
    out += "PK\x03\x04";
    Put16(out, 20);
    Put16(out, 0x800);
    Put16(out, method);
    Put16(out, time);
    Put16(out, date);
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(body.size()));
    Put32(out, static_cast<uint32_t>(it.data.size()));
    Put16(out, static_cast<uint32_t>(it.name.size()));
    Put16(out, 0);
    out += it.name;
    out += body;

    central += "PK\x01\x02";
    // The high byte 3 names Unix as the creating system, which tells readers to look for a mode in
    // the external attributes.
    Put16(central, (3 << 8) | 20);
    Put16(central, 20);
    Put16(central, 0x800);
    Put16(central, method);
    Put16(central, time);
    Put16(central, date);
    Put32(central, crc);
    Put32(central, static_cast<uint32_t>(body.size()));
    Put32(central, static_cast<uint32_t>(it.data.size()));
    Put16(central, static_cast<uint32_t>(it.name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    // The mode fills the upper half: 0100644 is 0x81A4, stored as 0x81A40000.
    Put32(central, it.unixMode << 16);
    Put32(central, offset);
    central += it.name;
  }
  const uint32_t dirOffset = static_cast<uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  Put16(out, 0);
  Put16(out, 0);
  // Entries on this disk, then entries in total; they are equal in a single-part archive.
  Put16(out, static_cast<uint32_t>(items.size()));
  Put16(out, static_cast<uint32_t>(items.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, dirOffset);
  Put16(out, 0);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace ziptest
