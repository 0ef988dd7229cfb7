// ZPF_Patch on an arbitrary patch and a small arbitrary OLD file.
//
// Input: one byte of switches, two bytes of OLD length, OLD, then the patch.
// The switches repair parts of the header that random bytes almost never get
// right (magic and version, OLD's checksum, no password), so the fuzzer
// reaches the block loop; sizes are capped so that every run is fast.
// Properties: a status from the table; OLD never changed; status 0 only for
// a NEW file whose CRC-32 is newCrc; the same patch gives the same NEW twice;
// a NEW path that names OLD in another form never cuts OLD.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "zpf/zpf.h"

namespace {

constexpr size_t kMaxOld = 4096;
constexpr size_t kMaxPatch = 1 << 16;
constexpr uint32_t kMaxNewSize = 1 << 16;
constexpr uint32_t kMaxBlocks = 4096;
constexpr uint32_t kMaxControl = 1 << 20;

enum Switch : uint8_t {
  kFixMagic = 1,
  kFixOldCrc = 2,
  kNoPassword = 4,
  kRepeatWithNewCrc = 8,
  kNewNamesOld = 16,
};

uint32_t g_callbacks;
void CountCallback() { ++g_callbacks; }

bool KnownStatus(ZPF_STATUS status) {
  static const ZPF_STATUS known[] = {ZPF_BUSY, ZPF_OK, ZPF_OUT_OF_MEMORY, ZPF_CANT_OPEN_ZPF,
                                     ZPF_INVALID_ZPF, ZPF_VERSION_MISMATCH, ZPF_INCORRECT_OLD,
                                     ZPF_CANT_OPEN_OLD, ZPF_CANT_CREATE_NEW, ZPF_NEW_CORRUPTED,
                                     ZPF_SAME_FILE, ZPF_ALREADY_PATCHED, ZPF_WRONG_PASSWORD};
  for (ZPF_STATUS code : known) {
    if (status == code) return true;
  }
  return false;
}

void RepairHeader(uint8_t switches, const uint8_t* old, size_t oldSize, std::vector<uint8_t>* patch) {
  uint8_t* h = patch->data();
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): nine header bytes, not a string
  if (switches & kFixMagic) memcpy(h, "ZPF\0" "1.50\0", 9);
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
  if (patch.size() >= 128) RepairHeader(switches, old, oldSize, &patch);

  static const std::string dir = FuzzScratchDir();
  static const std::string patchPath = dir + "/input.zpf";
  static const std::string oldPath = dir + "/old.bin";
  static const std::string newPath = dir + "/new.bin";
  static const std::string oldOtherForm = dir + "/./old.bin";
  FuzzWriteFile(patchPath, patch.data(), patch.size());
  FuzzWriteFile(oldPath, old, oldSize);
  unlink(newPath.c_str());

  uint32_t blockCount = patch.size() >= 128 ? FuzzLoad32(patch.data() + 0x33) : 0;
  int16_t interval = int16_t(1 + (switches >> 5) * 7);
  ZPF_SetCallback(CountCallback, interval);
  g_callbacks = 0;
  const std::string& target = (switches & kNewNamesOld) ? oldOtherForm : newPath;
  ZPF_STATUS status = ZPF_Patch(patchPath.c_str(), oldPath.c_str(), target.c_str());

  FUZZ_CHECK(KnownStatus(status) && status != ZPF_BUSY);
  FUZZ_CHECK(FuzzReadFile(oldPath) == std::string(reinterpret_cast<const char*>(old), oldSize));
  FUZZ_CHECK(g_callbacks <= blockCount / uint32_t(interval) + 1);
  if (switches & kNewNamesOld) return 0;
  if (patch.size() < 128) return 0;  // no header: nothing below applies
  if (status == ZPF_OK) FUZZ_CHECK(CrcOfFile(newPath.c_str()) == FuzzLoad32(patch.data() + 0x20));

  // The repeat changes newCrc, so it proves something only when the data
  // area does not overlap that field.
  bool dataClearOfNewCrc = FuzzLoad32(patch.data() + 0x37) >= 0x24;
  if ((switches & kRepeatWithNewCrc) && status == ZPF_NEW_CORRUPTED && dataClearOfNewCrc) {
    std::string first = FuzzReadFile(newPath);
    uint32_t crc = CrcOfBuffer(first.data(), first.size(), 0);
    FuzzStore32(patch.data() + 0x20, crc);
    FuzzWriteFile(patchPath, patch.data(), patch.size());
    unlink(newPath.c_str());
    ZPF_STATUS again = ZPF_Patch(patchPath.c_str(), oldPath.c_str(), newPath.c_str());
    FUZZ_CHECK(again == ZPF_OK);
    FUZZ_CHECK(FuzzReadFile(newPath) == first);
  }
  return 0;
}

MENDRA_FUZZ_ENTRY(FuzzPatch)
