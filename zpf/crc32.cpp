// CRC-32 (ISO-HDLC, reflected polynomial 0xEDB88320) in the engine's four
// forms. Values are kept finished (complemented), so 0 is the CRC of nothing
// and a value can be continued later.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "zpf/zpf.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Slice 0 is the ordinary byte table; slice k advances a byte that sits k
// positions further back. All eight are computed by the compiler, so the
// program carries them as data.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t r = n;
    for (int step = 0; step < 8; ++step) r = (r & 1) ? (r >> 1) ^ kPolynomial : r >> 1;
    tables[0][n] = r;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (int slice = 1; slice < 8; ++slice) {
      uint32_t previous = tables[slice - 1][n];
      tables[slice][n] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr auto kTables = MakeTables();
static_assert(kTables[0][1] == 0x77073096u, "CRC-32 table entry 1");
static_assert(kTables[0][255] == 0x2D02EF8Du, "CRC-32 table entry 255");

inline uint32_t LoadLittle32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr size_t kFileChunk = 1 << 16;

}  // namespace

uint32_t CrcUpdate(int byte, uint32_t crc) {
  uint32_t index = (crc ^ 0xFFu ^ uint32_t(byte)) & 0xFF;
  return kTables[0][index] ^ (crc >> 8) ^ 0xFF000000u;
}

uint32_t CrcOfBuffer(const void* data, uint64_t size, uint32_t crc) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t r = ~crc;
  // Eight bytes per step: the same register as eight single steps.
  while (size >= 8) {
    uint32_t low = LoadLittle32(p) ^ r;
    uint32_t high = LoadLittle32(p + 4);
    r = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
        kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
        kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) r = kTables[0][(r ^ *p++) & 0xFF] ^ (r >> 8);
  return ~r;
}

uint32_t CrcOfString(const char* text) {
  uint32_t crc = 0;
  for (const char* c = text; *c != '\0'; ++c) crc = CrcUpdate(static_cast<unsigned char>(*c), crc);
  return crc;
}

uint32_t CrcOfFile(const char* path) {
  FILE* file = PlatformOpenFile(path, "rb");
  if (file == nullptr) return 0;
  // Constant memory whatever the file size; a read error ends the sum.
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kFileChunk]);
  uint32_t crc = 0;
  if (chunk) {
    size_t got;
    while ((got = fread(chunk.get(), 1, kFileChunk, file)) > 0) crc = CrcOfBuffer(chunk.get(), got, crc);
  } else {
    int c;
    while ((c = fgetc(file)) != EOF) crc = CrcUpdate(c, crc);
  }
  fclose(file);
  return crc;
}

uint32_t PasswordKey(const char* text) {
  uint32_t value = 0;
  for (uint32_t i = 0; text[i] != '\0'; ++i) value = CrcUpdate(static_cast<unsigned char>(text[i]), value) ^ i;
  return value;
}
