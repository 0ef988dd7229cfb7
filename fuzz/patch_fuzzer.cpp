// ZPF_PatchStreams on an arbitrary patch and a small arbitrary OLD, all in
// memory streams: no file system, so a run costs only the engine's work.
//
// Input: one byte of switches, two bytes of OLD length, OLD, then the patch.
// The switches repair parts of the header that random bytes almost never get
// right (magic and version, OLD's checksum, no password), so the fuzzer
// reaches the block loop; sizes are capped so that every run is fast.
// Properties: a status from the table; OLD never changed; NEW never longer
// than the header's newSize; the hooks called only in their order; the same
// patch gives the same NEW twice, and then NEW carries newCrc; read from
// views of the patch and OLD (as ZPF_Patch reads mapped files) it gives the
// same status and NEW as read through the streams.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_memory.h"
#include "zpf/zpf.h"

namespace {

constexpr size_t kMaxOld = 4096;
constexpr size_t kMaxPatch = 1 << 16;
constexpr uint32_t kMaxNewSize = 1 << 16;
constexpr uint32_t kMaxBlocks = 4096;
// Room for the most control bits kMaxBlocks blocks can take (a code and a
// bit per byte of a 256-byte block), and a little over.
constexpr uint32_t kMaxControl = kMaxBlocks * (2 + 256) / 8 + 64;

enum Switch : uint8_t {
  kFixMagic = 1,
  kFixOldCrc = 2,
  kNoPassword = 4,
  kRepeatWithNewCrc = 8,
  kOldWillNotOpen = 16,
};

uint32_t g_callbacks;
void CountCallback() { ++g_callbacks; }

void RepairHeader(uint8_t switches, const uint8_t* old, size_t oldSize, std::vector<uint8_t>* patch) {
  uint8_t* h = patch->data();
  static const uint8_t kMagicAndVersion[9] = {'Z', 'P', 'F', 0, '1', '.', '5', '0', 0};
  if (switches & kFixMagic) memcpy(h, kMagicAndVersion, sizeof kMagicAndVersion);
  if (switches & kFixOldCrc) FuzzStore32(h + 0x0B, CrcOfBuffer(old, oldSize, 0));
  if (switches & kNoPassword) FuzzStore32(h + 0x3D, 0);
  if (FuzzLoad32(h + 0x2B) > kMaxNewSize) FuzzStore32(h + 0x2B, FuzzLoad32(h + 0x2B) % (kMaxNewSize + 1));
  if (FuzzLoad32(h + 0x33) > kMaxBlocks) FuzzStore32(h + 0x33, FuzzLoad32(h + 0x33) % (kMaxBlocks + 1));
  if (FuzzLoad32(h + 0x2F) > kMaxControl) FuzzStore32(h + 0x2F, FuzzLoad32(h + 0x2F) % (kMaxControl + 1));
}

}  // namespace

int FuzzPatch(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t switches = data[0];
  size_t oldSize = std::min<size_t>(FuzzLoad16(data + 1) % (kMaxOld + 1), size - 3);
  const uint8_t* old = data + 3;
  std::vector<uint8_t> patch(old + oldSize, data + size);
  if (patch.size() > kMaxPatch) return 0;
  bool hasHeader = patch.size() >= 128;
  if (hasHeader) RepairHeader(switches, old, oldSize, &patch);

  uint32_t blockCount = hasHeader ? FuzzLoad32(patch.data() + 0x33) : 0;
  int16_t interval = int16_t(1 + (switches >> 5) * 7);
  ZPF_SetCallback(CountCallback, interval);
  g_callbacks = 0;
  FuzzMemoryFiles files(old, oldSize, !(switches & kOldWillNotOpen));
  ZPF_STATUS status = FuzzApplyInMemory(patch, &files);

  FUZZ_CHECK(files.old == std::vector<uint8_t>(old, old + oldSize));
  FUZZ_CHECK(g_callbacks <= blockCount / uint32_t(interval) + 1);
  FuzzMemoryFiles viewed(old, oldSize, !(switches & kOldWillNotOpen));
  FUZZ_CHECK(FuzzApplyInMemory(patch, &viewed, true) == status);
  FUZZ_CHECK(viewed.New() == files.New());
  if (!hasHeader) return 0;  // no header: nothing below applies
  FUZZ_CHECK(files.newSize <= FuzzLoad32(patch.data() + 0x2B));

  // The repeat changes newCrc, so it proves something only when the data
  // area does not overlap that field.
  bool dataClearOfNewCrc = FuzzLoad32(patch.data() + 0x37) >= 0x24;
  if ((switches & kRepeatWithNewCrc) && status == ZPF_NEW_CORRUPTED && dataClearOfNewCrc) {
    std::string first = files.New();
    FuzzStore32(patch.data() + 0x20, CrcOfBuffer(first.data(), first.size(), 0));
    FuzzMemoryFiles again(old, oldSize);
    FUZZ_CHECK(FuzzApplyInMemory(patch, &again) == ZPF_OK);
    FUZZ_CHECK(again.New() == first);
  }
  return 0;
}

MENDRA_FUZZ_ENTRY(FuzzPatch)
