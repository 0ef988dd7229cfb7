/*
 * Runs one patch application with the patch, OLD and NEW all in memory streams, then judges the
 * result the way the file-based path does. FuzzApplyInMemory wraps a copy of the patch in an
 * fmemopen stream and gives the engine two hooks. OpenOld must come first and only once. CreateNew
 * must follow it once and opens a growing memory stream. Close then settles NEW into newBytes and
 * newSize, and its CRC-32 is compared with the engine's newCrc.
 */
#include "fuzz/fuzz_memory.h"

#include <cstdlib>

#include "fuzz/fuzz_common.h"
#include "zpf/engine_state.h"

namespace {

// Only these twelve codes pass; any other engine status aborts at the caller's check.
bool KnownStatus(ZPF_STATUS status) {
  static const ZPF_STATUS known[] = {ZPF_OK,
                                     ZPF_OUT_OF_MEMORY,
                                     ZPF_CANT_OPEN_ZPF,
                                     ZPF_INVALID_ZPF,
                                     ZPF_VERSION_MISMATCH,
                                     ZPF_INCORRECT_OLD,
                                     ZPF_CANT_OPEN_OLD,
                                     ZPF_CANT_CREATE_NEW,
                                     ZPF_NEW_CORRUPTED,
                                     ZPF_SAME_FILE,
                                     ZPF_ALREADY_PATCHED,
                                     ZPF_WRONG_PASSWORD};
  for (ZPF_STATUS code : known) {
    if (status == code) return true;
  }
  return false;
}

ZPF_STATUS OpenOld(void* context, uint32_t, FILE** oldFile) {
  FuzzMemoryFiles& m = *static_cast<FuzzMemoryFiles*>(context);
  // Aborts on a second call, or if NEW was created first.
  FUZZ_CHECK(++m.openOldCalls == 1 && m.createNewCalls == 0);
  // When oldOpens is false, oldFile stays null, yet the hook still returns ZPF_OK and the engine
  // receives the null stream.
  if (m.oldOpens) {
    // fmemopen takes no null buffer, even for no bytes.
    static char none[1];
    m.oldFile = m.old.empty() ? fmemopen(none, 0, "rb") : fmemopen(m.old.data(), m.old.size(), "rb");
    FUZZ_CHECK(m.oldFile != nullptr);
  }
  *oldFile = m.oldFile;
  return ZPF_OK;
}

ZPF_STATUS CreateNew(void* context, FILE** newFile) {
  FuzzMemoryFiles& m = *static_cast<FuzzMemoryFiles*>(context);
  FUZZ_CHECK(++m.createNewCalls == 1 && m.openOldCalls == 1);
  // open_memstream updates newBytes and newSize only on flush or close, which is why Close must
  // run before NEW is summed.
  m.newFile = open_memstream(&m.newBytes, &m.newSize);
  FUZZ_CHECK(m.newFile != nullptr);
  *newFile = m.newFile;
  return ZPF_OK;
}

}  // namespace

FuzzMemoryFiles::FuzzMemoryFiles(const uint8_t* bytes, size_t size, bool opens)
    : old(bytes, bytes + size), oldOpens(opens) {}

FuzzMemoryFiles::~FuzzMemoryFiles() {
  Close();
  // The buffer comes from open_memstream, so it is released with free, and only after Close has
  // ended the stream.
  free(newBytes);
}

void FuzzMemoryFiles::Close() {
  // Closing the read side loses nothing; closing NEW settles its buffer, so
  // a failure there is a finding.
  if (oldFile != nullptr) (void)fclose(oldFile);
  if (newFile != nullptr) FUZZ_CHECK(fclose(newFile) == 0);
  // Nulling both pointers makes a repeat call do nothing, so the destructor's Close after
  // FuzzApplyInMemory's closes nothing twice.
  oldFile = newFile = nullptr;
}

std::string FuzzMemoryFiles::New() const { return newBytes != nullptr ? std::string(newBytes, newSize) : ""; }

ZPF_STATUS FuzzApplyInMemory(const std::vector<uint8_t>& patch, FuzzMemoryFiles* files, bool inViews) {
  std::vector<uint8_t> bytes = patch;  // fmemopen wants a writable buffer, even to read
  static char none[1];
  FILE* patchFile = bytes.empty() ? fmemopen(none, 0, "rb") : fmemopen(bytes.data(), bytes.size(), "rb");
  FUZZ_CHECK(patchFile != nullptr);
  ZPF_STREAM_HOOKS hooks{files, OpenOld, CreateNew};
  uint32_t newCrc = 0;
  uint32_t written = 0;
  ZPF_STATUS status;
  if (inViews) {
    PlatformFileView patchView{bytes.data(), bytes.size()};
    PlatformFileView oldView{files->old.data(), files->old.size()};
    status = ZpfPatchWithViews(patchFile, patchView, hooks, &oldView, &newCrc, &written);
  } else {
    status = ZPF_PatchStreams(patchFile, &hooks, &newCrc);
  }
  (void)fclose(patchFile);  // read only
  files->Close();
  FUZZ_CHECK(KnownStatus(status));
  // ZPF_OK without a created NEW is a finding.
  FUZZ_CHECK(status != ZPF_OK || files->createNewCalls == 1);
  if (status != ZPF_OK) return status;
  uint32_t crc = CrcOfBuffer(files->newBytes, files->newSize, 0);
  // In view mode, the engine's checksum in written must match the bytes NEW actually received.
  FUZZ_CHECK(!inViews || written == crc);
  // Example: ZPF_OK from the engine with a NEW whose sum differs from newCrc becomes
  // ZPF_NEW_CORRUPTED.
  return crc == newCrc ? ZPF_OK : ZPF_NEW_CORRUPTED;
}
