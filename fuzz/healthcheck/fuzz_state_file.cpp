// Fuzzes the reader of the "health_state" file: any bytes, read whole or by
// their head only, must give the same answer, stay inside the buffer and
// touch the states only when the count and its bytes are all there.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

#include "hc_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t whole[2] = {0xA5, 0x5A};
  int fromWhole = unpackStateFile(data, size, size, whole);
  uint8_t head[2] = {0xA5, 0x5A};
  int fromHead = unpackStateFile(data, std::min(size, kStateFileHeadSize), size, head);
  if (fromWhole != fromHead || whole[0] != head[0] || whole[1] != head[1]) abort();
  if (fromWhole < -1 || fromWhole > 2) abort();
  if (fromWhole < 1 && (whole[0] != 0xA5 || whole[1] != 0x5A)) abort();
  if (fromWhole == 1 && whole[1] != 0x5A) abort();
  // What we write reads back as written.
  if (size >= 6) {
    const uint8_t states[2] = {data[4], data[5]};
    uint8_t packed[kStateFileSize];
    packStateFile(states, static_cast<uint32_t>(data[0]) << 24 | data[1], packed);
    uint8_t back[2] = {0, 0};
    if (unpackStateFile(packed, sizeof packed, sizeof packed, back) != 2 || back[0] != data[4] ||
        back[1] != data[5])
      abort();
  }
  return 0;
}
