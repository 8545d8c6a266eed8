// address.h: where a connection leads, for the redirect policy of web
// sources: a source on a public address may not be sent to the host's own
// services or its site's.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zourelay {

// Loopback, link-local, private (RFC 1918, unique local) and unspecified
// addresses: the host's own services and its site's.
inline bool isInternalAddress(const char *ip) {
  unsigned char a[16];
  if (inet_pton(AF_INET, ip, a) == 1) {
    return a[0] == 127 || a[0] == 10 || a[0] == 0 || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 100 && (a[1] & 0xC0) == 64);
  }
  if (inet_pton(AF_INET6, ip, a) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a, mapped, 12) == 0) {
      char v4[INET_ADDRSTRLEN];
      return inet_ntop(AF_INET, a + 12, v4, sizeof v4) && isInternalAddress(v4);
    }
    bool zeroHead = std::all_of(a, a + 15, [](unsigned char c) { return c == 0; });
    return (zeroHead && (a[15] == 1 || a[15] == 0)) || (a[0] & 0xFE) == 0xFC ||
           (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
  }
  return true;  // not an address we can place: not a public one either
}

}  // namespace zourelay
