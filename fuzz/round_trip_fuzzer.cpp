// Encoder round trip: for any OLD and NEW, the patch that ZpfEncode builds
// gives NEW exactly, applied by the engine on memory streams.
//
// Input: a byte for the block size (0 = automatic choice), a byte of
// switches (effort, password), two bytes of OLD length, OLD, then NEW.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_memory.h"
#include "zpf/encoder.h"
#include "zpf/zpf.h"

namespace {

constexpr size_t kMaxSide = 512;
// The planner's work grows with the blocks of NEW times the effort, and one
// byte blocks at the top effort cost a hundred times the median input: NEW
// is cut to this many blocks, which still takes every kind of block after
// every other many times over.
constexpr size_t kMaxBlocks = 64;
constexpr uint8_t kUsePassword = 0x80;

}  // namespace

int FuzzRoundTrip(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  ZpfEncodeOptions options;
  options.blockSize = data[0];
  options.effort = 1 + (data[1] & 7);
  // Starting threads would cost more than planning these small inputs; the
  // patch is the same for any number of them (the encoder tests prove it).
  options.jobs = 1;
  options.oldName = "OLD.DLL";
  options.newName = "OLD.DLL";
  options.password = (data[1] & kUsePassword) ? "Secret" : "";
  size_t oldSize = std::min<size_t>(FuzzLoad16(data + 2), size - 4);
  const uint8_t* old = data + 4;
  const uint8_t* fresh = old + oldSize;
  size_t freshSize = size - 4 - oldSize;
  if (oldSize > kMaxSide || freshSize > kMaxSide) return 0;
  // The automatic block size tries every size: keep it to small inputs.
  if (options.blockSize == 0 && oldSize + freshSize > 64) options.blockSize = 16;
  if (options.blockSize != 0) freshSize = std::min(freshSize, kMaxBlocks * size_t(options.blockSize));

  std::vector<uint8_t> patch;
  int result = ZpfEncode(old, oldSize, fresh, freshSize, options, &patch);
  FUZZ_CHECK(result == ZPF_ENCODE_OK);

  ZPF_SetPassword(options.password);
  ZPF_SetCallback(nullptr, 100);
  FuzzMemoryFiles files(old, oldSize);
  FUZZ_CHECK(FuzzApplyInMemory(patch, &files) == ZPF_OK);
  FUZZ_CHECK(files.New() == std::string(reinterpret_cast<const char*>(fresh), freshSize));
  return 0;
}

MENDRA_FUZZ_ENTRY(FuzzRoundTrip)
