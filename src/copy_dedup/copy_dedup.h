// Internal steps of query_copy_file, visible to the tests through the static
// library copy_dedup_core. Callers use qtnthrottle.h.
#pragma once

#include <cstdint>

namespace copy_dedup {

// The 40 upper-case hexadecimal characters of a 20-byte digest, then a zero.
void get_sha1_string(const unsigned char digest[20], char out[41]);

// Whole minutes from timestamp to now, truncated toward zero, modulo 2^32:
// a timestamp a minute or more in the future gives a huge value.
std::uint32_t get_elapsed_time_in_minute(std::int64_t timestamp, std::int64_t now);

// Writes a meta record holding timestamp; QCF_S_META_WRITTEN or
// QCF_E_META_WRITE_FAILED.
int write_meta_file(const char *meta_path, std::int64_t timestamp);
int create_meta_file(const char *meta_path);

// QCF_S_RECENT when the record is whole and within the window, otherwise the
// record is rewritten: QCF_S_RENEWED or QCF_E_META_WRITE_FAILED.
int check_meta_file(const char *meta_path, unsigned long expire_minutes);

int _query_copy_file(const char *qtn_path, const char *meta_path, unsigned long expire_minutes);

}  // namespace copy_dedup
