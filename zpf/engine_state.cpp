// Engine state, status texts, callback and password.
#include "zpf/engine_state.h"

#include <cstring>
#include <new>

namespace {

// Returns nullptr instead of throwing when memory runs out, as ZpfWorkAllocator requires; it is
// installed as the default allocator below.
uint8_t* AllocateWork(size_t size) { return new (std::nothrow) uint8_t[size]; }

struct StatusText {
  ZPF_STATUS code;
  const char* text;
};

// Searched front to back by ZPF_ErrorText; any code not listed here gets kInternalError.
constexpr StatusText kStatusTexts[] = {
    {ZPF_BUSY, "Can't run more than one patch in the same time!"},
    {ZPF_OK, "OK!"},
    {ZPF_OUT_OF_MEMORY, "Out of memory!"},
    {ZPF_CANT_OPEN_ZPF, "Can't open ZPF file!"},
    {ZPF_INVALID_ZPF, "Invalid ZPF file!"},
    {ZPF_VERSION_MISMATCH, "ZPF file version mismatch!"},
    {ZPF_INCORRECT_OLD, "Incorrect OLD file!"},
    {ZPF_CANT_OPEN_OLD, "Can't open OLD file!"},
    {ZPF_CANT_CREATE_NEW, "Can't create NEW file!"},
    {ZPF_NEW_CORRUPTED, "General failure: NEW file corrupted!"},
    {ZPF_SAME_FILE, "OLD and NEW can't be the same file!"},
    {ZPF_ALREADY_PATCHED, "NEW file was already patched!"},
    {ZPF_WRONG_PASSWORD, "Wrong password!"},
};

constexpr const char* kInternalError = "Internal error!";

}  // namespace

uint8_t g_zpfWorkArea[ZPF_WORK_AREA_SIZE];

// Built by a lambda so that allocateWork starts as AllocateWork while every other field keeps the
// default from ZpfEngineState.
ZpfEngineState g_zpfEngine = [] {
  ZpfEngineState state;
  state.allocateWork = AllocateWork;
  return state;
}();

const char* ZPF_ErrorText(ZPF_STATUS code) {
  for (const StatusText& row : kStatusTexts)
    if (row.code == code) return row.text;
  return kInternalError;
}

const char* ZPF_LastErrorText(void) { return ZPF_ErrorText(g_zpfEngine.lastStatus); }

void ZPF_SetCallback(ZPF_CALLBACK callback, int16_t interval) {
  g_zpfEngine.callback = callback;
  g_zpfEngine.interval = interval;
}

// Clears all ZPF_PASSWORD_SIZE bytes first, so strncpy's copy of at most 127 bytes always ends in
// a zero and leaves no tail of an earlier, longer password; nullptr leaves the password empty.
void ZPF_SetPassword(const char* text) {
  char* password = g_zpfEngine.password;
  memset(password, 0, ZPF_PASSWORD_SIZE);
  if (text != nullptr) strncpy(password, text, ZPF_PASSWORD_SIZE - 1);
}

uint64_t ZpfStreamSize(FILE* stream) {
  // The current position is saved so it can be restored after seeking to the end.
  long here = ftell(stream);
  if (here < 0 || fseek(stream, 0, SEEK_END) != 0) return 0;
  long end = ftell(stream);
  // Left at its end, the stream would read as empty: no size then either.
  if (fseek(stream, here, SEEK_SET) != 0) return 0;
  // A failed ftell at the end gives 0, the same as an unknown size.
  return end < 0 ? 0 : uint64_t(end);
}

size_t ZpfReadOrZero(FILE* stream, void* target, size_t size) {
  size_t got = fread(target, 1, size, stream);
  // Zero-fills the part a short read missed, so the whole buffer is defined: size 10 with 6 bytes
  // read zeroes bytes 6 to 9.
  if (got < size) memset(static_cast<uint8_t*>(target) + got, 0, size - got);
  return got;
}
