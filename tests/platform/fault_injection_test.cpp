// Host calls that fail on request, to show what the services make of it.
// The definitions below take the place of the C library's inside this test
// program only; each passes through to the real call unless told to fail.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/os2.h"
#include "temp_drive.h"

namespace {

const char* failingCall = nullptr;
int failingErrno = 0;
int failingOnly = 0;  // 0: every call of failingCall fails; n: only the n-th
int callsSeen = 0;

bool Inject(const char* call) {
  if (failingCall == nullptr || std::strcmp(failingCall, call) != 0) return false;
  if (failingOnly != 0 && ++callsSeen != failingOnly) return false;
  errno = failingErrno;
  return true;
}

// Makes only the n-th call of `call` from now on fail.
void FailOnly(const char* call, int n, int err) {
  failingCall = call;
  failingErrno = err;
  failingOnly = n;
  callsSeen = 0;
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int fsync(int fd) {
  if (Inject("fsync")) return -1;
  static auto real = Real<int (*)(int)>("fsync");
  return real(fd);
}
int futimens(int fd, const struct timespec times[2]) noexcept {
  if (Inject("futimens")) return -1;
  static auto real = Real<int (*)(int, const struct timespec*)>("futimens");
  return real(fd, times);
}
int fchmod(int fd, mode_t mode) noexcept {
  if (Inject("fchmod")) return -1;
  static auto real = Real<int (*)(int, mode_t)>("fchmod");
  return real(fd, mode);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  if (Inject("fsetxattr")) return -1;
  static auto real = Real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  return real(fd, name, value, size, flags);
}
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) noexcept {
  if (Inject("lsetxattr")) return -1;
  static auto real = Real<int (*)(const char*, const char*, const void*, size_t, int)>("lsetxattr");
  return real(path, name, value, size, flags);
}
int stat(const char* path, struct stat* buffer) noexcept {
  if (Inject("stat")) return -1;
  static auto real = Real<int (*)(const char*, struct stat*)>("stat");
  return real(path, buffer);
}
int rename(const char* from, const char* to) noexcept {
  if (Inject("rename")) return -1;
  static auto real = Real<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}
}

namespace {

class FaultTest : public TempDrive {
 protected:
  void SetUp() override {
    TempDrive::SetUp();
    WriteHost("Staged.Dll", "new revision");
    WriteHost("Installed.Dll", "old revision");
    FILESTATUS3 info = {};
    ASSERT_EQ(DosQueryPathInfo("T:\\Staged.Dll", FIL_STANDARD, &info, sizeof info), NO_ERROR);
    info.attrFile = FILE_HIDDEN | FILE_ARCHIVED;  // so that the attribute must be written
    ASSERT_EQ(DosSetPathInfo("T:\\Staged.Dll", FIL_STANDARD, &info, sizeof info, 0), NO_ERROR);
  }
  void TearDown() override {
    failingCall = nullptr;
    failingOnly = 0;
    TempDrive::TearDown();
  }
  // Temporaries of the target left in its folder.
  int Temporaries() const {
    int count = 0;
    DIR* dir = opendir(root_.c_str());
    while (struct dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, ".Installed.Dll", 14) == 0) ++count;
    }
    closedir(dir);
    return count;
  }
};

TEST_F(FaultTest, CopyAndReplaceFailWholeWhenAStepFails) {
  const struct {
    const char* call;
    int err;
    APIRET rc;
  } cases[] = {
      {"fsync", EIO, ERROR_WRITE_FAULT},        {"fsync", ENOSPC, ERROR_DISK_FULL},
      {"futimens", EPERM, ERROR_ACCESS_DENIED}, {"fsetxattr", EIO, ERROR_WRITE_FAULT},
      {"fsetxattr", ENOSPC, ERROR_DISK_FULL},   {"fchmod", EPERM, ERROR_ACCESS_DENIED},
      {"rename", EACCES, ERROR_ACCESS_DENIED},  {"rename", EXDEV, ERROR_NOT_SAME_DEVICE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.err));
    failingCall = c.call;
    failingErrno = c.err;
    APIRET copy = DosCopy("T:\\Staged.Dll", "T:\\Installed.Dll", DCPY_EXISTING);
    APIRET replace = DosReplaceModule("T:\\Installed.Dll", "T:\\Staged.Dll", nullptr);
    failingCall = nullptr;
    EXPECT_EQ(copy, c.rc);
    EXPECT_EQ(replace, c.rc);
    EXPECT_EQ(ReadHost("Installed.Dll"), "old revision");
    EXPECT_EQ(Temporaries(), 0);
  }
}

// The second flush of a copy is that of the folder, after the rename: the
// new content is in place, but an I/O error there leaves its name unsure on
// disk, and the copy must not be reported done.
TEST_F(FaultTest, ACopyWhoseFolderCannotBeFlushedIsAWriteFault) {
  const struct {
    const char* what;
    APIRET (*run)();
  } copies[] = {
      {"DosCopy", [] { return DosCopy("T:\\Staged.Dll", "T:\\Installed.Dll", DCPY_EXISTING); }},
      {"DosReplaceModule", [] { return DosReplaceModule("T:\\Installed.Dll", "T:\\Staged.Dll", nullptr); }},
  };
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.what);
    WriteHost("Installed.Dll", "old revision");
    FailOnly("fsync", 2, EIO);
    EXPECT_EQ(copy.run(), ERROR_WRITE_FAULT);
    EXPECT_EQ(callsSeen, 2) << "the file and then its folder are flushed";
    failingCall = nullptr;
    EXPECT_EQ(ReadHost("Installed.Dll"), "new revision");
    EXPECT_EQ(Temporaries(), 0);
  }
}

// Without user attributes on the file system the copy goes ahead; the bits
// read as clear.
TEST_F(FaultTest, CopyWithoutAttributeSupportGoesAhead) {
  failingCall = "fsetxattr";
  failingErrno = ENOTSUP;
  EXPECT_EQ(DosCopy("T:\\Staged.Dll", "T:\\Installed.Dll", DCPY_EXISTING), NO_ERROR);
  failingCall = nullptr;
  EXPECT_EQ(ReadHost("Installed.Dll"), "new revision");
  FILESTATUS3 info = {};
  ASSERT_EQ(DosQueryPathInfo("T:\\Installed.Dll", FIL_STANDARD, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(info.attrFile, FILE_NORMAL);
}

TEST_F(FaultTest, SetPathInfoReportsAnAttributeThatCannotBeWritten) {
  FILESTATUS3 info = {};
  ASSERT_EQ(DosQueryPathInfo("T:\\Installed.Dll", FIL_STANDARD, &info, sizeof info), NO_ERROR);
  info.attrFile = FILE_SYSTEM;
  failingCall = "lsetxattr";
  failingErrno = ENOSPC;
  EXPECT_EQ(DosSetPathInfo("T:\\Installed.Dll", FIL_STANDARD, &info, sizeof info, 0), ERROR_DISK_FULL);
  failingErrno = ENOTSUP;
  EXPECT_EQ(DosSetPathInfo("T:\\Installed.Dll", FIL_STANDARD, &info, sizeof info, 0), NO_ERROR);
}

// Only a name that is not there is absent: a file that cannot be examined
// must not be passed over as not installed.
TEST_F(FaultTest, PathExistsCallsOnlyAMissingNameAbsent) {
  const struct {
    int err;
    int exists;
  } cases[] = {{ENOENT, 0}, {ENOTDIR, 0}, {EIO, 1}, {EACCES, 1}, {ENOMEM, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    failingCall = "stat";
    failingErrno = c.err;
    int exists = PlatformPathExists("T:\\Installed.Dll");
    failingCall = nullptr;
    EXPECT_EQ(exists, c.exists);
  }
}

}  // namespace
