// Host calls that fail on request, to show what the services make of it.
// The definitions below take the place of the C library's inside this test
// program only; each passes through to the real call unless told to fail.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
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
// Calls of copy_file_range, and the most it copies in one (0: as asked).
int kernelCopies = 0;
size_t kernelCopyLimit = 0;
int failingOnly = 0;  // 0: every call of failingCall fails; n: only the n-th
int callsSeen = 0;
int flushes = 0;  // calls of fsync
// Calls of sync_file_range: how many, the bytes they cover (a length of 0,
// "to the end", counts as -1) and whether any waited.
int writeBacks = 0;
long long writeBackBytes = 0;
bool writeBackWaited = false;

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
  ++flushes;
  if (Inject("fsync")) return -1;
  static auto real = Real<int (*)(int)>("fsync");
  return real(fd);
}
int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  ++writeBacks;
  writeBackBytes += length == 0 ? -1 : length;
  if ((flags & ~static_cast<unsigned int>(SYNC_FILE_RANGE_WRITE)) != 0) writeBackWaited = true;
  if (Inject("sync_file_range")) return -1;
  static auto real = Real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  return real(fd, offset, length, flags);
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
int fstatat(int dirFd, const char* path, struct stat* buffer, int flags) noexcept {
  if (Inject("fstatat")) return -1;
  static auto real = Real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return real(dirFd, path, buffer, flags);
}
ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t length,
                        unsigned int flags) {
  ++kernelCopies;
  if (Inject("copy_file_range")) return -1;
  if (kernelCopyLimit != 0 && length > kernelCopyLimit) length = kernelCopyLimit;
  static auto real = Real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
  return real(in, inOffset, out, outOffset, length, flags);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  if (Inject("renameat")) return -1;
  static auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  return real(fromDir, from, toDir, to);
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
    kernelCopyLimit = 0;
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
      {"fsync", EIO, ERROR_WRITE_FAULT},         {"fsync", ENOSPC, ERROR_DISK_FULL},
      {"futimens", EPERM, ERROR_ACCESS_DENIED},  {"fsetxattr", EIO, ERROR_WRITE_FAULT},
      {"fsetxattr", ENOSPC, ERROR_DISK_FULL},    {"fchmod", EPERM, ERROR_ACCESS_DENIED},
      {"renameat", EACCES, ERROR_ACCESS_DENIED}, {"renameat", EXDEV, ERROR_NOT_SAME_DEVICE},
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

// The copy goes through the kernel; where the kernel refuses it for these two
// files, or copies less than asked, the rest goes through a buffer, and the
// copy is the same byte for byte. Running out of room fails the whole copy.
TEST_F(FaultTest, KernelCopyFallsBackWhereRefused) {
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += "block " + std::to_string(i) + "\n";
  WriteHost("Big.Dll", content);
  const struct {
    const char* call;  // the failing call, or null
    int err;
    size_t limit;  // most bytes per kernel copy, 0: as asked
    APIRET rc;
  } cases[] = {
      {nullptr, 0, 0, NO_ERROR},  // the kernel copies it all
      {nullptr, 0, 70001, NO_ERROR},
      {"copy_file_range", EXDEV, 0, NO_ERROR},
      {"copy_file_range", EINVAL, 0, NO_ERROR},
      {"copy_file_range", ENOSYS, 0, NO_ERROR},
      {"copy_file_range", EOPNOTSUPP, 0, NO_ERROR},
      {"copy_file_range", EIO, 0, NO_ERROR},
      {"copy_file_range", ENOSPC, 0, ERROR_DISK_FULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call == nullptr ? "none" : std::strerror(c.err)) + " limit " +
                 std::to_string(c.limit));
    WriteHost("Installed.Dll", "old revision");
    failingCall = c.call;
    failingErrno = c.err;
    kernelCopyLimit = c.limit;
    kernelCopies = 0;
    APIRET copy = DosCopy("T:\\Big.Dll", "T:\\Installed.Dll", DCPY_EXISTING);
    int copies = kernelCopies;
    WriteHost("Module.Dll", "old revision");
    APIRET replace = DosReplaceModule("T:\\Module.Dll", "T:\\Big.Dll", nullptr);
    failingCall = nullptr;
    kernelCopyLimit = 0;
    EXPECT_EQ(copy, c.rc);
    EXPECT_EQ(replace, c.rc);
    EXPECT_GE(copies, c.limit == 0 ? 1 : static_cast<int>(content.size() / c.limit));
    std::string expected = c.rc == NO_ERROR ? content : "old revision";
    EXPECT_TRUE(ReadHost("Installed.Dll") == expected);
    EXPECT_TRUE(ReadHost("Module.Dll") == expected);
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

// A caller that flushes later asks a copy for less: the file alone, or
// nothing. What is flushed still fails the copy whole when it fails.
TEST_F(FaultTest, ACopyFlushesWhatItsDurabilityAsks) {
  const struct {
    CopyDurability durability;
    int flushes;
  } cases[] = {{COPY_DURABLE, 2}, {COPY_FOLDER_DEFERRED, 1}, {COPY_NOT_FLUSHED, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.durability);
    CopyDurabilityScope scope(c.durability);
    WriteHost("Installed.Dll", "old revision");
    flushes = 0;
    EXPECT_EQ(DosCopy("T:\\Staged.Dll", "T:\\Installed.Dll", DCPY_EXISTING), NO_ERROR);
    EXPECT_EQ(flushes, c.flushes);
    EXPECT_EQ(ReadHost("Installed.Dll"), "new revision");
    if (c.flushes == 0) continue;
    WriteHost("Installed.Dll", "old revision");
    FailOnly("fsync", 1, EIO);
    EXPECT_EQ(DosReplaceModule("T:\\Installed.Dll", "T:\\Staged.Dll", nullptr), ERROR_WRITE_FAULT);
    failingCall = nullptr;
    EXPECT_EQ(ReadHost("Installed.Dll"), "old revision");
    EXPECT_EQ(Temporaries(), 0);
  }
  EXPECT_EQ(PlatformSetCopyDurability(COPY_DURABLE), COPY_DURABLE) << "the scope restores the setting";
}

// Every copy sets the device to writing what it copied, piece by piece and
// without waiting, so that its flush, now or at a later barrier, finds the
// bytes on their way; a write-back that fails is only a hint that failed:
// the copy stands, and the flush that follows still runs and reports.
TEST_F(FaultTest, ACopyStartsWritingBackWhatItCopied) {
  const std::string large((size_t{9} << 20) + 5, 'x');  // more than one piece
  const struct {
    CopyDurability durability;
    const char* content;
    int pieces;
    int flushes;
  } cases[] = {
      {COPY_DURABLE, "new revision", 1, 2},
      {COPY_FOLDER_DEFERRED, "new revision", 1, 1},
      {COPY_NOT_FLUSHED, "new revision", 1, 0},
      {COPY_NOT_FLUSHED, large.c_str(), 2, 0},
  };
  for (const auto& c : cases) {
    for (int err : {0, EIO}) {
      SCOPED_TRACE(std::to_string(c.durability) + " " + std::to_string(c.pieces) + " " + std::to_string(err));
      CopyDurabilityScope scope(c.durability);
      WriteHost("Staged.Dll", c.content);
      WriteHost("Installed.Dll", "old revision");
      failingCall = err == 0 ? nullptr : "sync_file_range";
      failingErrno = err;
      writeBacks = flushes = 0;
      writeBackBytes = 0;
      writeBackWaited = false;
      EXPECT_EQ(DosCopy("T:\\Staged.Dll", "T:\\Installed.Dll", DCPY_EXISTING), NO_ERROR);
      failingCall = nullptr;
      EXPECT_EQ(writeBacks, c.pieces);
      EXPECT_EQ(writeBackBytes, static_cast<long long>(std::strlen(c.content)));
      EXPECT_FALSE(writeBackWaited);
      EXPECT_EQ(flushes, c.flushes);
      EXPECT_EQ(ReadHost("Installed.Dll"), c.content);
      EXPECT_EQ(Temporaries(), 0);
    }
  }
}

// The write-back a caller starts itself: the whole file, never through a
// link, and nothing to report whatever happens.
TEST_F(FaultTest, StartingWriteBackCoversTheFileAndFollowsNoLink) {
  ASSERT_EQ(symlink(Host("Staged.Dll").c_str(), Host("Link.Dll").c_str()), 0);
  const struct {
    const char* path;
    int err;
    int calls;
  } cases[] = {
      {"T:\\Staged.Dll", 0, 1}, {"T:\\Staged.Dll", EIO, 1}, {"T:\\Link.Dll", 0, 0}, {"T:\\Absent.Dll", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.err));
    failingCall = c.err == 0 ? nullptr : "sync_file_range";
    failingErrno = c.err;
    writeBacks = 0;
    writeBackBytes = 0;
    writeBackWaited = false;
    PlatformStartWriteBack(c.path);
    failingCall = nullptr;
    EXPECT_EQ(writeBacks, c.calls);
    EXPECT_EQ(writeBackBytes, -c.calls) << "from the start to the end";
    EXPECT_FALSE(writeBackWaited);
  }
  EXPECT_EQ(ReadHost("Staged.Dll"), "new revision");
}

// The flushes a caller makes itself: a failing device is a failure; a file
// system that cannot flush a folder at all is not.
TEST_F(FaultTest, FlushesOfAFileAndOfItsFolderReportAFailingDevice) {
  const struct {
    int err;
    int file;
    int folder;
  } cases[] = {{0, 0, 0}, {EIO, -1, -1}, {EINVAL, -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    failingCall = c.err == 0 ? nullptr : "fsync";
    failingErrno = c.err;
    flushes = 0;
    EXPECT_EQ(PlatformFlushFileData("T:\\Staged.Dll"), c.file);
    if (c.file != 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(PlatformFlushFolderOf("T:\\Staged.Dll"), c.folder);
    EXPECT_EQ(PlatformFlushFolderOf("T:\\Absent.Dll"), c.folder) << "the folder of a name not there";
    failingCall = nullptr;
    EXPECT_EQ(flushes, 3);
  }
  EXPECT_EQ(PlatformFlushFileData("T:\\Absent.Dll"), -1);
  EXPECT_EQ(errno, ENOENT);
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
  failingCall = "fsetxattr";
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
    failingCall = "fstatat";
    failingErrno = c.err;
    int exists = PlatformPathExists("T:\\Installed.Dll");
    failingCall = nullptr;
    EXPECT_EQ(exists, c.exists);
  }
}

}  // namespace
