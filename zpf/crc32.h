// CRC-32 (ISO-HDLC) over memory, shared by the engine and the utility: a
// library of its own that depends on nothing, so that the utility's checks
// take the same fast ways as the engine's without taking the engine along.
// Values are always finished CRCs: the start value is 0.
#pragma once

#include <cstdint>

uint32_t CrcUpdate(int byte, uint32_t crc);
uint32_t CrcOfString(const char* text);
uint32_t PasswordKey(const char* text);  // low 8 bits are the bitmap key byte
// The same CRC over a buffer, continuing from a finished value.
uint32_t CrcOfBuffer(const void* data, uint64_t size, uint32_t crc);

// CrcOfBuffer by the tables alone, and whether CrcOfBuffer folds with
// carry-less multiplication on this processor instead, in 128-bit or also
// in 512-bit registers.
uint32_t ZpfCrcOfBufferByTable(const void* data, uint64_t size, uint32_t crc);
bool ZpfCrcHasClmul();
bool ZpfCrcHasWideClmul();
// CrcOfBuffer by one way, where the processor has it and the size suits it
// (otherwise by the next narrower way): so that tests reach every way.
enum ZpfCrcWay { ZPF_CRC_BY_TABLES, ZPF_CRC_BY_CLMUL, ZPF_CRC_BY_WIDE_CLMUL };
uint32_t ZpfCrcOfBufferBy(ZpfCrcWay way, const void* data, uint64_t size, uint32_t crc);
// The way CrcOfBuffer takes for a buffer of size bytes: the widest the
// processor has that suits the size.
ZpfCrcWay ZpfCrcWayFor(uint64_t size);
