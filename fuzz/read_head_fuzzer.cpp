// ZPF_ReadHead on arbitrary files: never a read or write outside its buffers,
// a result from its table, terminated strings whenever it reports success.
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "zpf/zpf.h"

namespace {

bool Terminated(const char* field, size_t size) { return memchr(field, 0, size) != nullptr; }

}  // namespace

int FuzzReadHead(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  static const std::string path = FuzzScratchDir() + "/head.zpf";
  FuzzWriteFile(path, data, size);

  ZPF_HEADINFO info;
  memset(&info, 0xA5, sizeof info);
  ZPF_STATUS result = ZPF_ReadHead(path.c_str(), &info);
  FUZZ_CHECK(result == 1 || result == 0 || result == -1 || result == -2);
  FUZZ_CHECK(ZPF_LastErrorText() != nullptr);
  if (result == 1) {
    FUZZ_CHECK(Terminated(info.authorName, sizeof info.authorName));
    FUZZ_CHECK(Terminated(info.oldName, sizeof info.oldName));
    FUZZ_CHECK(Terminated(info.newName, sizeof info.newName));
    FUZZ_CHECK(Terminated(info.comment, sizeof info.comment));
    FUZZ_CHECK(info.hasPassword == 0 || info.hasPassword == 1);
  }
  return 0;
}

MENDRA_FUZZ_ENTRY(FuzzReadHead)
