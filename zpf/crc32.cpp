// CRC-32 (ISO-HDLC, reflected polynomial 0xEDB88320) in the engine's four
// forms. Values are kept finished (complemented), so 0 is the CRC of nothing
// and a value can be continued later.
#include <array>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "zpf/engine_state.h"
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

constexpr size_t kFileChunk = 1 << 17;
constexpr uint64_t kLanes = 4;
constexpr uint64_t kLaneThreshold = 512;

// Advances a raw (uncomplemented) register over 8 bytes: the same value as
// eight single table steps.
inline uint32_t Step8(uint32_t r, const uint8_t* p) {
  uint32_t low = LoadLittle32(p) ^ r;
  uint32_t high = LoadLittle32(p + 4);
  return kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
         kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
         kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
}

// a * b modulo the CRC polynomial, in the reflected bit order (x^0 is the
// top bit).
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial, for k = 0..63.
constexpr std::array<uint32_t, 64> MakePowers() {
  std::array<uint32_t, 64> powers{};
  uint32_t p = 1u << 30;  // x^1
  for (int k = 0; k < 64; ++k) {
    powers[k] = p;
    p = MultiplyModP(p, p);
  }
  return powers;
}

constexpr auto kPowers = MakePowers();

// x^(8n): multiplying a register by it appends n zero bytes.
uint32_t XPowerOf8N(uint64_t n) {
  uint32_t p = 1u << 31;  // x^0
  for (int k = 3; n != 0; n >>= 1, ++k)
    if (n & 1) p = MultiplyModP(kPowers[k & 63], p);
  return p;
}

}  // namespace

uint32_t CrcUpdate(int byte, uint32_t crc) {
  uint32_t index = (crc ^ 0xFFu ^ uint32_t(byte)) & 0xFF;
  return kTables[0][index] ^ (crc >> 8) ^ 0xFF000000u;
}

uint32_t CrcOfBuffer(const void* data, uint64_t size, uint32_t crc) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t r = ~crc;
  // Four independent lanes keep the table loads busy instead of waiting on
  // one register; their registers are joined by shifting in GF(2).
  if (size >= kLaneThreshold) {
    uint64_t lane = (size / kLanes) & ~uint64_t(7);
    const uint8_t* p1 = p + lane;
    const uint8_t* p2 = p1 + lane;
    const uint8_t* p3 = p2 + lane;
    uint32_t r0 = r, r1 = 0, r2 = 0, r3 = 0;
    for (uint64_t i = 0; i < lane; i += 8) {
      r0 = Step8(r0, p + i);
      r1 = Step8(r1, p1 + i);
      r2 = Step8(r2, p2 + i);
      r3 = Step8(r3, p3 + i);
    }
    uint32_t shift = XPowerOf8N(lane);
    r = MultiplyModP(shift, MultiplyModP(shift, MultiplyModP(shift, r0) ^ r1) ^ r2) ^ r3;
    p += kLanes * lane;
    size -= kLanes * lane;
  }
  while (size >= 8) {
    r = Step8(r, p);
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

uint32_t ZpfCrcOfStream(FILE* stream) {
  // One chunk for every sum: a fresh allocation per call would touch fresh
  // pages each time. Constant memory whatever the file size.
  static uint8_t chunk[kFileChunk];
  uint32_t crc = 0;
  size_t got;
  while ((got = fread(chunk, 1, kFileChunk, stream)) > 0) crc = CrcOfBuffer(chunk, got, crc);
  return crc;
}

uint32_t CrcOfFile(const char* path) {
  FILE* file = PlatformOpenFile(path, "rb");
  if (file == nullptr) return 0;
  // Reads go straight into the chunk, not through a stream buffer as well.
  setvbuf(file, nullptr, _IONBF, 0);
  uint32_t crc = ZpfCrcOfStream(file);
  fclose(file);
  return crc;
}

uint32_t PasswordKey(const char* text) {
  uint32_t value = 0;
  for (uint32_t i = 0; text[i] != '\0'; ++i) value = CrcUpdate(static_cast<unsigned char>(text[i]), value) ^ i;
  return value;
}
