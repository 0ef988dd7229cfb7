// ZPF_ReadHead: hands a ZPF file's header and strings to the caller without
// touching the applier's buffers.
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "zpf/engine_state.h"

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The reader is lenient about letter case; the applier is not.
bool MagicMatchesIgnoringCase(const char magic[4]) {
  return LowerAscii(magic[0]) == 'z' && LowerAscii(magic[1]) == 'p' && LowerAscii(magic[2]) == 'f' &&
         magic[3] == '\0';
}

void ReadString(FILE* file, char* field, size_t length) {
  size_t got = fread(field, 1, length, file);
  field[got] = '\0';
}

// At most 4 characters; terminated only when the text is shorter.
void CopyVersion(const char* text, char* version) {
  size_t i = 0;
  for (; i < 4 && text[i] != '\0'; ++i) version[i] = text[i];
  for (; i < 4; ++i) version[i] = '\0';
}

ZPF_STATUS Fail(ZPF_STATUS status, ZPF_STATUS result) {
  g_zpfEngine.lastStatus = status;
  return result;
}

struct FileCloser {
  void operator()(FILE* file) const { (void)fclose(file); }  // read only: nothing to lose
};

}  // namespace

ZPF_STATUS ZPF_ReadHead(const char* path, ZPF_HEADINFO* info) {
  std::unique_ptr<FILE, FileCloser> file(PlatformOpenFile(path, "rb"));
  if (!file) return Fail(ZPF_CANT_OPEN_ZPF, 0);

  uint8_t bytes[ZPF_HEADER_SIZE];
  ZpfReadOrZero(file.get(), bytes, sizeof bytes);
  ZPF_HEADER header;
  ZpfDecodeHeader(bytes, &header);
  if (!MagicMatchesIgnoringCase(header.magic)) return Fail(ZPF_INVALID_ZPF, -1);

  ZPF_STATUS result = memcmp(header.version, "1.50", 5) == 0 ? 1 : -2;
  if (result == 1) {
    // The fields are sized for the format's limits: refuse a header that
    // would overrun them or whose strings the file does not hold.
    if (!ZpfHeaderWithinLimits(header, ZpfStreamSize(file.get()))) return Fail(ZPF_INVALID_ZPF, -1);
    ReadString(file.get(), info->authorName, header.authorNameLength);
    ReadString(file.get(), info->oldName, header.oldNameLength);
    ReadString(file.get(), info->newName, header.newNameLength);
    ReadString(file.get(), info->comment, header.commentLength);
  }
  file.reset();

  CopyVersion(header.version, info->version);
  info->oldCrc = header.oldCrc;
  info->blockSize = header.blockSize;
  info->blockCount = header.blockCount;
  info->hasPassword = header.passwordCrc != 0 ? 1 : 0;
  if (result == -2) g_zpfEngine.lastStatus = ZPF_VERSION_MISMATCH;
  return result;
}
