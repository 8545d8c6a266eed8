// The 16-byte meta file kept beside each quarantine copy.
//
//   offset 0  u32 BE  check value of the timestamp
//   offset 4  u32 BE  reserved, written as 0 and ignored
//   offset 8  i64 BE  seconds since 1970-01-01 UTC of the last renewal
//
// Values are packed with shifts so the bytes are the same on every CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace copy_dedup {

constexpr std::size_t kMetaSize = 16;

// Makes an all-zero record invalid; records written with another mask are
// simply found invalid and renewed.
constexpr std::uint32_t kCheckMask = 0x5A3C96E1u;

constexpr std::uint32_t get_timestamp_hash(std::int64_t timestamp) {
  const auto bits = static_cast<std::uint64_t>(timestamp);
  return static_cast<std::uint32_t>(bits >> 32) ^ static_cast<std::uint32_t>(bits) ^ kCheckMask;
}

inline void packMeta(std::int64_t timestamp, unsigned char out[kMetaSize]) {
  const std::uint32_t check = get_timestamp_hash(timestamp);
  const auto ts = static_cast<std::uint64_t>(timestamp);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<unsigned char>(check >> (24 - 8 * i));
    out[4 + i] = 0;
  }
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<unsigned char>(ts >> (56 - 8 * i));
}

// Reads a record of exactly kMetaSize bytes; false when its check value does
// not match its timestamp (a damaged, torn or foreign record).
inline bool unpackMeta(const unsigned char in[kMetaSize], std::int64_t &timestamp) {
  std::uint32_t check = 0;
  for (int i = 0; i < 4; ++i) check = (check << 8) | in[i];
  std::uint64_t ts = 0;
  for (int i = 8; i < 16; ++i) ts = (ts << 8) | in[i];
  timestamp = static_cast<std::int64_t>(ts);
  return check == get_timestamp_hash(timestamp);
}

}  // namespace copy_dedup
