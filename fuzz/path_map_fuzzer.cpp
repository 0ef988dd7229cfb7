// OS/2 path mapping on arbitrary text and buffer sizes: the result always
// fits the caller's buffer and is terminated, and every failure is one of
// the codes the mapping documents.
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "fuzz/fuzz_common.h"
#include "platform/files.h"

namespace {

// Drive C: is a small tree with names that differ only in case, so the
// case-insensitive lookup has something to choose from.
void MapDrives() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string root = FuzzScratchDir() + "/drive";
  const char* dirs[] = {"", "/Sub", "/Sub/Deeper", "/sub2", "/Twin", "/TWIN"};
  for (const char* dir : dirs) mkdir((root + dir).c_str(), 0700);
  const char* files[] = {"/Sub/File.TXT", "/ABC", "/abc", "/Sub/Deeper/x.dll"};
  for (const char* file : files) FuzzWriteFile(root + file, nullptr, 0);
  setenv("OS2_DRIVE_C", root.c_str(), 1);
  setenv("OS2_DRIVE_D", "/", 1);
}

bool KnownCode(APIRET code) {
  static const APIRET known[] = {NO_ERROR,
                                 ERROR_FILE_NOT_FOUND,
                                 ERROR_PATH_NOT_FOUND,
                                 ERROR_INVALID_DRIVE,
                                 ERROR_INVALID_PARAMETER,
                                 ERROR_BUFFER_OVERFLOW,
                                 ERROR_INVALID_NAME,
                                 ERROR_FILENAME_EXCED_RANGE};
  for (APIRET value : known) {
    if (code == value) return true;
  }
  return false;
}

}  // namespace

// Input: one byte choosing the buffer size, then the path text.
int FuzzPathMap(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1024) return 0;
  MapDrives();
  size_t cap = 1 + size_t(data[0]) * 2;  // 1..511, around CCH_MAXPATH on purpose
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // up to the first zero byte, as a C caller would pass it

  std::unique_ptr<char[]> out(new char[cap]);
  APIRET code = Os2PathToHost(text.c_str(), out.get(), cap);
  FUZZ_CHECK(KnownCode(code));
  if (code == NO_ERROR) FUZZ_CHECK(memchr(out.get(), 0, cap) != nullptr);

  std::unique_ptr<char[]> back(new char[cap]);
  code = HostPathToOs2(text.c_str(), back.get(), cap);
  FUZZ_CHECK(KnownCode(code));
  if (code == NO_ERROR) FUZZ_CHECK(memchr(back.get(), 0, cap) != nullptr);
  return 0;
}

MENDRA_FUZZ_ENTRY(FuzzPathMap)
