// CRC-32 (ISO-HDLC, reflected polynomial 0xEDB88320): by tables, or by
// carry-less multiplication where the processor has it, chosen at run time.
// Values are kept finished (complemented), so 0 is the CRC of nothing and a
// value can be continued later. Depends on nothing but the compiler.
#include "zpf/crc32.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZPF_CRC_CLMUL 1
#endif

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

#if ZPF_CRC_CLMUL
// The register folded with carry-less multiplication: 64 bytes a step in
// four 128-bit lanes, the lanes folded into one, then reduced to 32 bits by
// a Barrett step. The constants, in the reflected bit order: x^(4*128+32)
// and x^(4*128-32) modulo the polynomial for the step of 64 bytes,
// x^(128+32) and x^(128-32) for 16 bytes, x^64 for the last 32 bits, then
// x^64 divided by the polynomial and the polynomial itself. size is a
// multiple of 16, at least 64; r is the raw (uncomplemented) register.
#define ZPF_CLMUL_TARGET __attribute__((target("pclmul,sse2")))

ZPF_CLMUL_TARGET inline __m128i Load128(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x carried forward over the distance of the constants k by the pair of constants k, plus the next bytes.
ZPF_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

// The four lanes x0..x3, the last 64 bytes folded so far, joined and
// carried over the rest (a multiple of 16 bytes), then reduced.
ZPF_CLMUL_TARGET uint32_t FinishFold(__m128i x0, __m128i x1, __m128i x2, __m128i x3, const uint8_t* p,
                                     uint64_t size) {
  const __m128i k16Bytes = _mm_set_epi64x(0x0CCAA009E, 0x1751997D0);
  const __m128i k32Bits = _mm_set_epi64x(0, 0x163CD6124);
  const __m128i kBarrett = _mm_set_epi64x(0x1F7011641, 0x1DB710641);
  const __m128i kLow32 = _mm_set_epi32(0, 0, 0, -1);
  x0 = Fold(Fold(Fold(x0, k16Bytes, x1), k16Bytes, x2), k16Bytes, x3);
  for (; size >= 16; p += 16, size -= 16) x0 = Fold(x0, k16Bytes, Load128(p));

  x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k16Bytes, 0x10));
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), _mm_clmulepi64_si128(_mm_and_si128(x0, kLow32), k32Bits, 0x00));
  __m128i quotient = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, kLow32), kBarrett, 0x10), kLow32);
  x0 = _mm_xor_si128(x0, _mm_clmulepi64_si128(quotient, kBarrett, 0x00));
  return uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(x0, 4)));
}

ZPF_CLMUL_TARGET uint32_t FoldWithClmul(uint32_t r, const uint8_t* p, uint64_t size) {
  const __m128i k64Bytes = _mm_set_epi64x(0x1C6E41596, 0x154442BD4);
  __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(int(r)));
  __m128i x1 = Load128(p + 16), x2 = Load128(p + 32), x3 = Load128(p + 48);
  for (p += 64, size -= 64; size >= 64; p += 64, size -= 64) {
    x0 = Fold(x0, k64Bytes, Load128(p));
    x1 = Fold(x1, k64Bytes, Load128(p + 16));
    x2 = Fold(x2, k64Bytes, Load128(p + 32));
    x3 = Fold(x3, k64Bytes, Load128(p + 48));
  }
  return FinishFold(x0, x1, x2, x3, p, size);
}

// The same with 512-bit registers where the processor has them: 256 bytes
// a step in four registers of four lanes (constants x^(2048+32) and
// x^(2048-32)), the registers then joined into the four lanes above.
#define ZPF_VCLMUL_TARGET __attribute__((target("vpclmulqdq,avx512f,avx512vl,pclmul,sse2")))

ZPF_VCLMUL_TARGET inline __m512i Fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11),
                                   next,
                                   0x96);  // three-way exclusive or
}

// size is a multiple of 16, at least 256.
ZPF_VCLMUL_TARGET uint32_t FoldWithVclmul(uint32_t r, const uint8_t* p, uint64_t size) {
  const __m512i k256Bytes = _mm512_set_epi64(0x1322D1430, 0x11542778A, 0x1322D1430, 0x11542778A, 0x1322D1430,
                                             0x11542778A, 0x1322D1430, 0x11542778A);
  const __m512i k64Bytes = _mm512_set_epi64(0x1C6E41596, 0x154442BD4, 0x1C6E41596, 0x154442BD4, 0x1C6E41596,
                                            0x154442BD4, 0x1C6E41596, 0x154442BD4);
  __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, r));
  __m512i z1 = _mm512_loadu_si512(p + 64), z2 = _mm512_loadu_si512(p + 128), z3 = _mm512_loadu_si512(p + 192);
  for (p += 256, size -= 256; size >= 256; p += 256, size -= 256) {
    z0 = Fold512(z0, k256Bytes, _mm512_loadu_si512(p));
    z1 = Fold512(z1, k256Bytes, _mm512_loadu_si512(p + 64));
    z2 = Fold512(z2, k256Bytes, _mm512_loadu_si512(p + 128));
    z3 = Fold512(z3, k256Bytes, _mm512_loadu_si512(p + 192));
  }
  z0 = Fold512(Fold512(Fold512(z0, k64Bytes, z1), k64Bytes, z2), k64Bytes, z3);
  alignas(64) uint8_t lanes[64];
  _mm512_store_si512(lanes, z0);
  return FinishFold(Load128(lanes), Load128(lanes + 16), Load128(lanes + 32), Load128(lanes + 48), p, size);
}

bool CpuHasClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul");
}

bool CpuHasWideClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl");
}
#endif

constexpr uint64_t kClmulThreshold = 64;
constexpr uint64_t kWideClmulThreshold = 256;

}  // namespace

bool ZpfCrcHasClmul() {
#if ZPF_CRC_CLMUL
  static const bool has = CpuHasClmul();
  return has;
#else
  return false;
#endif
}

bool ZpfCrcHasWideClmul() {
#if ZPF_CRC_CLMUL
  static const bool has = ZpfCrcHasClmul() && CpuHasWideClmul();
  return has;
#else
  return false;
#endif
}

uint32_t CrcUpdate(int byte, uint32_t crc) {
  uint32_t index = (crc ^ 0xFFu ^ uint32_t(byte)) & 0xFF;
  return kTables[0][index] ^ (crc >> 8) ^ 0xFF000000u;
}

ZpfCrcWay ZpfCrcWayFor(uint64_t size) {
  if (size >= kWideClmulThreshold && ZpfCrcHasWideClmul()) return ZPF_CRC_BY_WIDE_CLMUL;
  if (size >= kClmulThreshold && ZpfCrcHasClmul()) return ZPF_CRC_BY_CLMUL;
  return ZPF_CRC_BY_TABLES;
}

uint32_t CrcOfBuffer(const void* data, uint64_t size, uint32_t crc) {
  return ZpfCrcOfBufferBy(ZpfCrcWayFor(size), data, size, crc);
}

uint32_t ZpfCrcOfBufferBy(ZpfCrcWay way, const void* data, uint64_t size, uint32_t crc) {
#if ZPF_CRC_CLMUL
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t folded = size & ~uint64_t(15);
  if (way == ZPF_CRC_BY_WIDE_CLMUL && size >= kWideClmulThreshold && ZpfCrcHasWideClmul()) {
    crc = ~FoldWithVclmul(~crc, p, folded);
    return ZpfCrcOfBufferByTable(p + folded, size - folded, crc);
  }
  if (way != ZPF_CRC_BY_TABLES && size >= kClmulThreshold && ZpfCrcHasClmul()) {
    crc = ~FoldWithClmul(~crc, p, folded);
    return ZpfCrcOfBufferByTable(p + folded, size - folded, crc);
  }
#else
  (void)way;
#endif
  return ZpfCrcOfBufferByTable(data, size, crc);
}

uint32_t ZpfCrcOfBufferByTable(const void* data, uint64_t size, uint32_t crc) {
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

uint32_t PasswordKey(const char* text) {
  uint32_t value = 0;
  for (uint32_t i = 0; text[i] != '\0'; ++i)
    value = CrcUpdate(static_cast<unsigned char>(text[i]), value) ^ i;
  return value;
}
