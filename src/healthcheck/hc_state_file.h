// The state file "health_state": fixed-width fields, integers big-endian.
//
//   offset 0      4  count n of state bytes (written as 2)
//   offset 4      n  state bytes: key 0, key 1, further bytes skipped
//   offset 4 + n  4  fail-open mask (written, never read back)
//
// Pack and unpack work on byte buffers and build every integer with shifts,
// so the file is the same on any CPU.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr const char* kStateFileName = "health_state";
constexpr size_t kStateFileSize = 10;  // every file we write
// Enough of a file's head to unpack it: the count and two state bytes.
constexpr size_t kStateFileHeadSize = 6;

void packStateFile(const uint8_t states[2], uint32_t failopenMask, uint8_t out[kStateFileSize]);

// `head` holds the first `headLen` bytes of a file of `fileSize` bytes. When
// the count and all the bytes it counts are present, copies the first
// min(count, 2) state bytes into `states` and returns how many it copied;
// otherwise returns -1 and leaves `states` alone.
int unpackStateFile(const uint8_t* head, size_t headLen, uint64_t fileSize, uint8_t states[2]);

// Reads the state file in the current directory into `states` (see
// unpackStateFile), or answers kStateFileUnreadable when it cannot be opened
// or is not a regular file.
constexpr int kStateFileUnreadable = -2;
int readStateFile(uint8_t states[2]);
// Writes a whole new state file: a temporary file in the current directory
// renamed over "health_state", so a reader finds the old record or the new
// one. When that fails (a folder that takes no new file) and "health_state"
// is a regular file that may be written, the record is written over it in
// place. Answers 0, or the error of the first way when neither worked.
int writeStateFile(const uint8_t states[2], uint32_t failopenMask);

// Removes from the current directory the temporary files of writes that
// were cut off before their rename ("health_state.tmp-" and six characters,
// regular, ours, untouched for a minute: not a live writer's). Answers how
// many it removed.
int removeStaleStateTempFiles();

// A seam for tests: when set, the engine calls it between taking a snapshot
// for the state file and writing it, with the snapshot's fail-open mask.
extern void (*hcStateSnapshotHook)(uint32_t failopenMask);
