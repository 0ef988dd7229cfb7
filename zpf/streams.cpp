// The walk over a ZPF patch's blocks that its streams share (see
// streams.h).
#include "zpf/streams.h"

#include <cstring>

#include "zpf/format.h"

bool ZpfStreamsStart(const uint8_t* head, size_t headSize, ZpfBlockWalk* walk) {
  if (headSize < ZPF_HEADER_SIZE) return false;
  ZPF_HEADER header;
  ZpfDecodeHeader(head, &header);
  if (memcmp(header.magic, "ZPF", 4) != 0) return false;
  // A password scrambles the bitmap with a key only the password gives.
  if (header.passwordCrc != 0 || header.blockSize > ZPF_MAX_BLOCK_SIZE) return false;
  if (ZpfBitmapOffset(header) != headSize) return false;
  if (header.dataOffset != headSize + uint64_t(header.controlLength)) return false;
  if (uint64_t(header.blockCount) * 2 > uint64_t(header.controlLength) * 8) return false;
  *walk = {};
  walk->blockSize = header.blockSize;
  walk->newSize = header.newSize;
  walk->blockCount = header.blockCount;
  walk->controlBits = uint64_t(header.controlLength) * 8;
  return true;
}
