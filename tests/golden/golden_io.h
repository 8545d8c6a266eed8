// Helpers shared by the golden-file generators: whole files in, bytes out as
// lower-case hex ("-" for none), so the printed text is the same on every CPU.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace golden {

inline std::string hex(const std::string &bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return bytes.empty() ? "-" : out;
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace golden
