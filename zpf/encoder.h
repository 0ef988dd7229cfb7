// The ZPF patch builder: turns an OLD and a NEW buffer into a ZPF 1.50 patch
// that ZPF_Patch applies to OLD to give NEW exactly. It works on memory
// buffers only; reading files and writing the patch is the caller's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Results of ZpfEncode (0 = success).
constexpr int ZPF_ENCODE_OK = 0;
constexpr int ZPF_ENCODE_BAD_BLOCK_SIZE = 1;  // not 0 (auto) and not 1..256
constexpr int ZPF_ENCODE_BAD_EFFORT = 2;      // not 0 (default) and not 1..ZPF_ENCODE_MAX_EFFORT
constexpr int ZPF_ENCODE_TEXT_TOO_LONG = 3;   // a name or the author over 255, the comment over 2047
constexpr int ZPF_ENCODE_TOO_LARGE = 4;       // NEW or the patch beyond the format's 32-bit fields
constexpr int ZPF_ENCODE_OUT_OF_MEMORY = 5;
constexpr int ZPF_ENCODE_BAD_JOBS = 6;  // not 0 (all cores) and not 1..ZPF_ENCODE_MAX_JOBS

constexpr int ZPF_ENCODE_DEFAULT_EFFORT = 24;  // OLD-position states kept per block
constexpr int ZPF_ENCODE_WIDE_EFFORT = 64;
constexpr int ZPF_ENCODE_MAX_EFFORT = 64;
constexpr int ZPF_ENCODE_MAX_JOBS = 256;

// Called now and then while the blocks are planned: bytes of NEW done so far
// and in all. With several threads it may be called from any of them, one
// call at a time, with `done` never going back.
typedef void (*ZpfEncodeProgress)(void* context, uint64_t done, uint64_t total);

// The size of `bytes` once compressed as the caller stores patches. The
// builder compresses nothing itself. It may be called from several threads
// at once.
typedef uint64_t (*ZpfCompressedSize)(void* context, const uint8_t* bytes, size_t size);

struct ZpfEncodeOptions {
  int blockSize = 0;         // 1..256; 0 chooses the size that gives the smallest patch
  int effort = 0;            // beam width, 1..ZPF_ENCODE_MAX_EFFORT; 0 = ZPF_ENCODE_DEFAULT_EFFORT
  int jobs = 0;              // threads to plan on; 0 = one per core. The patch is the same for any number.
  const char* oldName = "";  // bare file names, stored as given
  const char* newName = "";
  const char* authorName = "";
  const char* comment = "";
  const char* password = "";   // empty: no password
  uint32_t newAccessTime = 0;  // seconds since 1970-01-01 UTC
  uint32_t newWriteTime = 0;
  ZpfEncodeProgress progress = nullptr;
  void* progressContext = nullptr;
  // Set (with blockSize 0): the block size is the one whose patch is the
  // smallest once compressed, among even sizes from 2 to 64 and the one
  // that gives the smallest raw patch; within 1% of the smallest, that one
  // or else the largest size. The raw patch may then be larger.
  ZpfCompressedSize compressedSize = nullptr;
  void* compressedSizeContext = nullptr;
};

// What the builder chose, for reports and tests.
struct ZpfEncodeStats {
  int blockSize = 0;
  uint32_t blockCount = 0;
  uint64_t opCount[4] = {0, 0, 0, 0};  // blocks of code 0, 1, 2, 3
  uint64_t controlBytes = 0;
  uint64_t dataBytes = 0;
  // Bytes of NEW that the patch carries in its data area although OLD holds
  // them, unchanged, past the first 16 MiB that a jump reaches: after a
  // deletion or a move there no copy can line up with them again.
  uint64_t outOfReach = 0;
};

// Builds the patch into *patch (replacing its content). Returns ZPF_ENCODE_OK
// or one of the codes above; on failure *patch is left empty.
int ZpfEncode(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
              const ZpfEncodeOptions& options, std::vector<uint8_t>* patch, ZpfEncodeStats* stats = nullptr);

const char* ZpfEncodeErrorText(int code);

// Called with each of the builder's large tables (hundreds of MiB for large
// inputs) before it is first written, e.g. to ask the host for large pages.
// The builder itself makes no host calls. Set it before ZpfEncode runs.
void ZpfEncodeSetLargeTableHook(void (*hook)(void* memory, size_t bytes));

// The banner written into every patch this builder makes.
extern const char ZPF_ENCODER_BANNER[];
