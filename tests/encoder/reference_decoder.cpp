/*
 * Rebuilds NEW from a patch and OLD entirely in memory. It reads the fixed 128-byte header, then
 * the author, old-name, new-name and comment strings after it, then the control bitmap XORed with
 * the key byte. Each block's code is then read from that bitmap through BitReader, with literal
 * and substitute bytes taken from the data area at dataOffset. Every read is bounded, so a
 * malformed patch returns false with a reason instead of reading out of range.
 */
#include "tests/encoder/reference_decoder.h"

#include <algorithm>

namespace {

// Has no bounds check of its own; every header field read lies inside the 128 bytes checked before
// any read.
uint32_t Le(const Bytes& p, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(p[at + size_t(i)]) << (8 * i);
  return v;
}

struct BitReader {
  const Bytes& bitmap;
  uint64_t next = 0;
  bool Get(uint32_t* bit) {
    // next counts bits, least significant first within each byte; past the last byte Get fails and
    // leaves *bit untouched.
    if (next / 8 >= bitmap.size()) return false;
    *bit = (bitmap[next / 8] >> (next % 8)) & 1;
    ++next;
    return true;
  }
};

}  // namespace

bool ReferenceDecode(const Bytes& p, const Bytes& old, uint8_t key, DecodedPatch* d, std::string* why) {
  auto fail = [&](const std::string& reason) {
    *why = reason;
    return false;
  };
  if (p.size() < 128) return fail("shorter than the header");
  if (std::string(p.begin(), p.begin() + 4) != std::string("ZPF\0", 4)) return fail("magic");
  if (std::string(p.begin() + 4, p.begin() + 9) != std::string("1.50\0", 5)) return fail("version");
  d->oldCrc = Le(p, 0x0B, 4);
  d->newAccessTime = Le(p, 0x14, 4);
  d->newWriteTime = Le(p, 0x1C, 4);
  d->newCrc = Le(p, 0x20, 4);
  d->blockSize = Le(p, 0x29, 2);
  d->newSize = Le(p, 0x2B, 4);
  d->controlLength = Le(p, 0x2F, 4);
  d->blockCount = Le(p, 0x33, 4);
  d->dataOffset = Le(p, 0x37, 4);
  d->passwordCrc = Le(p, 0x3D, 4);
  const uint32_t commentLength = Le(p, 0x3B, 2);
  if (d->blockSize == 0 || d->blockSize > 256) return fail("block size");
  if (commentLength > 2047) return fail("comment length");
  // The banner is the 58 bytes ending exactly at byte 128, cut at its first NUL.
  d->banner.assign(reinterpret_cast<const char*>(p.data()) + 0x46, 58);
  d->banner.resize(d->banner.find('\0') == std::string::npos ? 58 : d->banner.find('\0'));

  size_t at = 128;
  for (auto [length, text] : {std::pair{p[0x0A], &d->authorName}, std::pair{p[0x13], &d->oldName},
                              std::pair{p[0x28], &d->newName}, std::pair{uint8_t(0), &d->comment}}) {
    // The comment's length comes from the 16-bit field; the other three strings take theirs from
    // single header bytes.
    size_t size = text == &d->comment ? commentLength : length;
    if (at + size > p.size()) return fail("strings past the end");
    text->assign(p.begin() + long(at), p.begin() + long(at + size));
    at += size;
  }
  if (at + d->controlLength > p.size()) return fail("bitmap past the end");
  Bytes bitmap(p.begin() + long(at), p.begin() + long(at + d->controlLength));
  for (uint8_t& b : bitmap) b ^= key;
  if (d->dataOffset > p.size()) return fail("data offset past the end");

  BitReader bits{bitmap};
  size_t oldPos = 0, dataPos = d->dataOffset;
  auto dataByte = [&](uint8_t* b) {
    if (dataPos >= p.size()) return false;
    *b = p[dataPos++];
    return true;
  };
  d->newData.clear();
  for (uint32_t k = 0; k < d->blockCount; ++k) {
    // Example: block size 4 and newSize 6 give lengths 4, 2, then 0 for every further block.
    const size_t length = std::min<size_t>(d->blockSize, d->newSize - d->newData.size());
    uint32_t high, low;
    if (!bits.Get(&high) || !bits.Get(&low)) return fail("bitmap too short for the codes");
    // Worked example, bitmap 41 00 00 18: bits 1,0 give code 2, whose jump is 16, so OLD 16..19 is
    // copied; bits 0,1 give code 1 with flags 1,0, taking OLD 20 and data byte DD; the final code
    // 0 copies nothing, 32 bits in all.
    const uint32_t op = high << 1 | low;
    // opCount is added to, not reset, so each call needs a fresh DecodedPatch.
    ++d->opCount[op];
    d->lastOp = op;
    d->lastLength = uint32_t(length);
    if (op == 2) {
      uint32_t target = 0;
      for (int i = 0; i < 24; ++i) {
        uint32_t bit;
        if (!bits.Get(&bit)) return fail("bitmap too short for a jump");
        target |= bit << i;
      }
      // After the jump, code 2 copies from the target just as code 0 does.
      oldPos = target;
    }
    if (op == 3) {
      for (size_t j = 0; j < length; ++j) {
        uint8_t b;
        if (!dataByte(&b)) return fail("data area too short for a literal");
        d->newData.push_back(b);
      }
      // A literal block leaves oldPos where it was.
      continue;
    }
    // Even a zero-length block fails when a jump left oldPos past the end of OLD.
    if (oldPos + length > old.size()) return fail("copy past the end of OLD");
    for (size_t j = 0; j < length; ++j) {
      uint8_t b = old[oldPos + j];
      uint32_t keep = 1;
      // Flag 0 replaces the OLD byte with the next data byte; codes 0 and 2 read no flags and keep
      // every byte.
      if (op == 1 && !bits.Get(&keep)) return fail("bitmap too short for the flags");
      if (!keep && !dataByte(&b)) return fail("data area too short for a substitute");
      d->newData.push_back(b);
    }
    oldPos += length;
  }
  d->controlBitsUsed = bits.next;
  d->dataBytesUsed = dataPos - d->dataOffset;
  return true;
}
