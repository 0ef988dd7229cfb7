// A strict in-memory reading of a ZPF file, written apart from the engine so
// that the builder's output is checked against the format itself: bits least
// significant first within a byte, the 2-bit code high bit first, the 24-bit
// jump least significant bit first, flag 1 = keep the OLD byte.
#pragma once

#include <cstdint>
#include <string>

#include "tests/encoder/test_data.h"

struct DecodedPatch {
  Bytes newData;
  uint32_t blockSize = 0, blockCount = 0, newSize = 0, controlLength = 0, dataOffset = 0;
  uint32_t oldCrc = 0, newCrc = 0, passwordCrc = 0, newAccessTime = 0, newWriteTime = 0;
  std::string authorName, oldName, newName, comment, banner;
  uint64_t opCount[4] = {0, 0, 0, 0};
  uint64_t controlBitsUsed = 0;  // bits the blocks consumed
  uint64_t dataBytesUsed = 0;    // data-area bytes the blocks consumed
  uint32_t lastOp = 0;           // code of the final block
  uint32_t lastLength = 1;       // length of the final block
};

// Rebuilds NEW; false with *why set when the patch reads past the end of the
// bitmap, the data area or OLD, or breaks a limit of the format.
bool ReferenceDecode(const Bytes& patch, const Bytes& old, uint8_t keyByte, DecodedPatch* out,
                     std::string* why);
