// Directories, file status, deletion, copying and module replacement.
//
// Attributes: read-only is the owner's write permission, directory the file
// type; hidden, system and archived live in the user extended attribute
// "user.os2.attrib" (one byte holding those bits). Where the file system
// keeps no user extended attributes they read as clear and setting them is
// silently dropped.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/os2.h"

namespace {

constexpr char ATTRIB_XATTR[] = "user.os2.attrib";
constexpr ULONG XATTR_BITS = FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;
constexpr ULONG SETTABLE_BITS = FILE_READONLY | XATTR_BITS | FILE_DIRECTORY;

bool IsReadOnly(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

// No attribute, or a file system without user attributes: the bits are clear.
bool AttributeAbsent(int err) { return err == ENODATA || err == ENOTSUP; }

bool QueryExtendedBits(int fd, ULONG* bits) {
  unsigned char value = 0;
  *bits = 0;
  if (fgetxattr(fd, ATTRIB_XATTR, &value, 1) == 1) {
    *bits = value & XATTR_BITS;
    return true;
  }
  return AttributeAbsent(errno) || errno == ERANGE;
}

// On a fresh file: only set bits need storing.
bool StoreExtendedBits(int fd, ULONG bits) {
  unsigned char value = static_cast<unsigned char>(bits & XATTR_BITS);
  if (value == 0) return true;
  return fsetxattr(fd, ATTRIB_XATTR, &value, 1, 0) == 0 || errno == ENOTSUP;
}

// A path that reaches the name through its open folder, for the calls that
// have no form relative to a folder (extended attributes).
std::string ReachablePath(const HostLocation& at) {
  if (at.dirFd == AT_FDCWD) return at.name;
  return "/proc/self/fd/" + std::to_string(at.dirFd) + "/" + at.name;
}

// For a query a damaged or unreadable attribute reads as clear.
ULONG ExtendedBitsAt(const HostLocation& at) {
  unsigned char value = 0;
  if (getxattr(ReachablePath(at).c_str(), ATTRIB_XATTR, &value, 1) != 1) return 0;
  return value & XATTR_BITS;
}

// Keeps the bits; clear bits remove the attribute. False with errno set on a
// failure other than an unsupported file system.
bool SetExtendedBits(int fd, ULONG bits) {
  unsigned char value = static_cast<unsigned char>(bits & XATTR_BITS);
  if (value == 0) return fremovexattr(fd, ATTRIB_XATTR) == 0 || AttributeAbsent(errno);
  return fsetxattr(fd, ATTRIB_XATTR, &value, 1, 0) == 0 || errno == ENOTSUP;
}

// ---- packed dates and times (local time, as the file system keeps them) ----

void PackTime(time_t when, FDATE* date, FTIME* time) {
  struct tm local = {};
  localtime_r(&when, &local);
  int year = local.tm_year + 1900;
  if (year < 1980) {  // the packed form starts in 1980
    local = {};
    local.tm_mday = 1;
    year = 1980;
  } else if (year > 2107) {
    local.tm_mon = 11;
    local.tm_mday = 31;
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 58;
    year = 2107;
  }
  date->year = static_cast<USHORT>(year - 1980);
  date->month = static_cast<USHORT>(local.tm_mon + 1);
  date->day = static_cast<USHORT>(local.tm_mday);
  time->hours = static_cast<USHORT>(local.tm_hour);
  time->minutes = static_cast<USHORT>(local.tm_min);
  time->twosecs = static_cast<USHORT>(local.tm_sec / 2);
}

bool IsZero(const FDATE& date, const FTIME& time) {
  return date.day == 0 && date.month == 0 && date.year == 0 && time.twosecs == 0 && time.minutes == 0 &&
         time.hours == 0;
}

// Zero (leave the stamp) or a real calendar date and time of day.
bool IsValidStamp(const FDATE& date, const FTIME& time) {
  if (IsZero(date, time)) return true;
  return date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31 && time.hours < 24 &&
         time.minutes < 60 && time.twosecs < 30;
}

// A date and time of zero leave the stamp as it is.
struct timespec UnpackTime(const FDATE& date, const FTIME& time) {
  struct timespec result = {};
  if (IsZero(date, time)) {
    result.tv_nsec = UTIME_OMIT;
    return result;
  }
  struct tm local = {};
  local.tm_year = date.year + 80;
  local.tm_mon = date.month - 1;
  local.tm_mday = date.day;
  local.tm_hour = time.hours;
  local.tm_min = time.minutes;
  local.tm_sec = time.twosecs * 2;
  local.tm_isdst = -1;
  result.tv_sec = mktime(&local);
  return result;
}

// A stamp that the record gives as the file already has it, in packed form,
// is left alone: writing it back would drop the seconds and fractions the
// packed form cannot hold, move a time before 1980 to 1980 and, in the
// repeated hour of a daylight-saving change, move it by an hour.
struct timespec StampToSet(const FDATE& date, const FTIME& time, time_t current) {
  FDATE now = {};
  FTIME at = {};
  PackTime(current, &now, &at);
  if (date.year == now.year && date.month == now.month && date.day == now.day && time.hours == at.hours &&
      time.minutes == at.minutes && time.twosecs == at.twosecs) {
    struct timespec keep = {};
    keep.tv_nsec = UTIME_OMIT;
    return keep;
  }
  return UnpackTime(date, time);
}

time_t CreationTime(const HostLocation& at, const struct stat& st) {
  struct statx sx;
  if (statx(at.dirFd, at.name.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    return static_cast<time_t>(sx.stx_btime.tv_sec);
  }
  return st.st_mtime;
}

ULONG Clamp32(unsigned long long value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(value);
}

APIRET Locate(const char* os2Path, HostLocation* at) {
  APIRET rc = MapLocation(os2Path, at);
  if (rc == NO_ERROR && at->walkError != 0) return Os2ErrorAt(at->walkError, *at);
  return rc;
}

// stat() (links followed) or lstat() of a location.
APIRET StatAt(const HostLocation& at, struct stat* st, bool followLink) {
  if (fstatat(at.dirFd, at.name.c_str(), st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return Os2ErrorAt(errno, at);
  }
  return NO_ERROR;
}

// ---- the atomic copy shared by DosCopy and DosReplaceModule ----

struct CopyFailure {
  int err;
  bool reading;
};

// The rest of `from` into `to` through a buffer, from the current offsets.
bool CopyThroughBuffer(int from, int to, CopyFailure* failure) {
  static char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *failure = {errno, true};
      return false;
    }
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        *failure = {errno, false};
        return false;
      }
      done += put;
    }
  }
}

// Errors of copy_file_range that say only that the kernel will not copy
// between these two files (another file system, a file system without the
// call, an old kernel), and EIO, which does not tell which side failed:
// the buffer copy goes on from where the kernel stopped.
bool CopyRefused(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EIO;
}

// Bytes of a copy after which the device is set to writing them: a large
// file is on its way to the disk while the rest is still being copied.
constexpr size_t WRITE_BACK_CHUNK = size_t{8} << 20;

// Starts writing the range out without waiting for it. Only a hint: the
// flush that makes the copy durable (here or at the update's barrier) waits
// for it and reports what failed, so its own result is not looked at.
void StartWriteBack(int fd, off_t from, off_t length) {
  (void)sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
}

// Copies `size` bytes of `from` into `to` in the kernel, which saves a pass
// through user memory and may share the blocks where the file system can,
// in pieces whose write-back starts as each is done. Where the kernel
// refuses, or ends short of `size` (a file that grew or shrank, a file
// system that copies nothing), the buffer copy takes over from the offsets
// reached and reads to the true end.
bool CopyContent(int from, int to, off_t size, CopyFailure* failure) {
  for (off_t copied = 0; copied < size;) {
    size_t want = static_cast<size_t>(size - copied) < WRITE_BACK_CHUNK ? static_cast<size_t>(size - copied)
                                                                        : WRITE_BACK_CHUNK;
    ssize_t done = copy_file_range(from, nullptr, to, nullptr, want, 0);
    if (done > 0) {
      StartWriteBack(to, copied, done);
      copied += done;
      continue;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && !CopyRefused(errno)) {
      *failure = {errno, false};  // no room, no permission: the written side
      return false;
    }
    break;
  }
  return CopyThroughBuffer(from, to, failure);
}

APIRET CopyFailureCode(const CopyFailure& failure, const std::string& hostPath) {
  if (failure.err == EIO) return failure.reading ? ERROR_READ_FAULT : ERROR_WRITE_FAULT;
  return Os2ErrorFromErrno(failure.err, hostPath);
}

// Permissions for the new content of target: a file that is replaced keeps
// its own (a program stays runnable), apart from the owner's write
// permission, which is the read-only attribute and comes with the source; a
// new file takes the source's. Permissions only, never set-id bits.
mode_t PermissionsFor(const struct stat& source, const HostLocation& target) {
  struct stat replaced;
  if (fstatat(target.dirFd, target.name.c_str(), &replaced, 0) != 0 || !S_ISREG(replaced.st_mode)) {
    return source.st_mode & 0777;
  }
  return (replaced.st_mode & 0777 & ~static_cast<mode_t>(S_IWUSR)) | (source.st_mode & S_IWUSR);
}

// The temporary's stamps and attributes: the source's.
bool CarryStatus(int from, int to, const struct stat& st, mode_t permissions, CopyFailure* failure) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(to, times) != 0) {
    *failure = {errno, false};
    return false;
  }
  ULONG bits = 0;
  if (!QueryExtendedBits(from, &bits)) {
    *failure = {errno, true};
    return false;
  }
  if (!StoreExtendedBits(to, bits)) {
    *failure = {errno, false};
    return false;
  }
  if (fchmod(to, permissions) != 0) {
    *failure = {errno, false};
    return false;
  }
  return true;
}

// Creates the temporary beside the target, exclusively, under a name no one
// can foresee: "." + the target's name + "." + six letters or digits.
int CreateTemporary(const HostLocation& target, std::string* temporary) {
  static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string pattern = target.dirFd == AT_FDCWD ? CopyTemporaryTemplate(target.hostPath)
                                                 : CopyTemporaryTemplate(target.name).substr(2);  // no "./"
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char noise[6];
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) return -1;
    *temporary = pattern;
    for (size_t i = 0; i < sizeof noise; ++i) {
      (*temporary)[pattern.size() - sizeof noise + i] = LETTERS[noise[i] % (sizeof LETTERS - 1)];
    }
    int fd =
        openat(target.dirFd, temporary->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// How much of each copy is flushed before it returns; see
// PlatformSetCopyDurability.
CopyDurability copyDurability = COPY_DURABLE;

// Writes the source into a temporary file beside the target, with the
// source's times and attributes, flushes it (as copyDurability asks) and
// renames it over the target. On any failure the temporary is removed and the target is as
// it was. Only a regular file is read: a pipe or a device is refused before
// a byte is read.
APIRET AtomicCopy(const HostLocation& source, const HostLocation& target) {
  int from = openat(source.dirFd, source.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (from < 0) return Os2ErrorAt(errno, source);
  struct stat st;
  if (fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(from);
    return ERROR_ACCESS_DENIED;
  }

  OwnFolderChange change(target.dirFd);
  std::string temporary;
  int to = CreateTemporary(target, &temporary);
  if (to < 0) {
    APIRET rc = Os2ErrorAt(errno, target);
    close(from);
    return rc;
  }

  CopyFailure failure = {0, false};
  bool copied = CopyContent(from, to, st.st_size, &failure) &&
                CarryStatus(from, to, st, PermissionsFor(st, target), &failure);
  if (copied && copyDurability != COPY_NOT_FLUSHED && fsync(to) != 0) {
    failure = {errno, false};
    copied = false;
  }
  close(from);
  if (close(to) != 0 && copied) {
    failure = {errno, false};
    copied = false;
  }
  if (copied && renameat(target.dirFd, temporary.c_str(), target.dirFd, target.name.c_str()) != 0) {
    failure = {errno, false};
    copied = false;
  }
  if (!copied) {
    unlinkat(target.dirFd, temporary.c_str(), 0);
    return CopyFailureCode(failure, target.hostPath);
  }
  change.Done(nullptr, target.name.c_str());
  // The target is replaced; only a failing device makes its name unsure.
  if (copyDurability != COPY_DURABLE) return NO_ERROR;
  return SyncFolderOf(target) ? NO_ERROR : ERROR_WRITE_FAULT;
}

}  // namespace

bool SyncFolderOf(const HostLocation& at) {
  int fd = at.dirFd == AT_FDCWD ? open(HostParent(at.hostPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : openat(at.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  bool failed = fsync(fd) != 0 && errno == EIO;
  int err = errno;
  close(fd);
  errno = err;
  return !failed;
}

CopyDurability PlatformSetCopyDurability(CopyDurability durability) {
  CopyDurability previous = copyDurability;
  copyDurability = durability;
  return previous;
}

APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 /*peaop2*/) {
  HostLocation at;
  APIRET rc = Locate(pszDirName, &at);
  if (rc != NO_ERROR) return rc;
  OwnFolderChange change(at.dirFd);
  if (mkdirat(at.dirFd, at.name.c_str(), 0777) == 0) {
    change.Done(nullptr, at.name.c_str());
    return NO_ERROR;
  }
  // An existing path is "access denied" on the original system too.
  return Os2ErrorAt(errno, at);
}

// A pinned folder goes only while its name still names it: a folder put
// there in its place is someone else's.
APIRET DosDeleteDir(PCSZ pszDirName) {
  HostLocation at;
  APIRET rc = Locate(pszDirName, &at);
  if (rc != NO_ERROR) return rc;
  std::string folder = at.hostPath;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const PinnedFolder* pin = at.pinned ? FindPinnedFolder(folder) : nullptr;
  if (pin != nullptr) {
    struct stat named;
    struct stat pinned;
    if (fstatat(at.dirFd, at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return Os2ErrorAt(errno, at);
    if (fstat(pin->fd, &pinned) != 0 || named.st_dev != pinned.st_dev || named.st_ino != pinned.st_ino) {
      return ERROR_ACCESS_DENIED;
    }
  }
  OwnFolderChange change(at.dirFd);
  if (unlinkat(at.dirFd, at.name.c_str(), AT_REMOVEDIR) != 0)
    return Os2ErrorAt(errno, at);  // not empty: denied
  change.Done(at.name.c_str(), nullptr);
  if (pin != nullptr) ForgetPinnedFolder(folder);
  return NO_ERROR;
}

// A link is deleted itself, never its target; it carries no read-only
// attribute of its own.
APIRET DosDelete(PCSZ pszFile) {
  HostLocation at;
  APIRET rc = Locate(pszFile, &at);
  if (rc != NO_ERROR) return rc;
  struct stat st;
  rc = StatAt(at, &st, false);
  if (rc != NO_ERROR) return rc;
  if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && IsReadOnly(st))) return ERROR_ACCESS_DENIED;
  OwnFolderChange change(at.dirFd);
  if (unlinkat(at.dirFd, at.name.c_str(), 0) != 0) return Os2ErrorAt(errno, at);
  change.Done(at.name.c_str(), nullptr);
  return NO_ERROR;
}

APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
  if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (pInfoBuf == nullptr) return ERROR_INVALID_PARAMETER;
  if (cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  HostLocation at;
  struct stat st;
  APIRET rc = Locate(pszPathName, &at);
  if (rc == NO_ERROR) rc = StatAt(at, &st, true);
  if (rc != NO_ERROR) return rc;

  FILESTATUS3 info = {};
  PackTime(CreationTime(at, st), &info.fdateCreation, &info.ftimeCreation);
  PackTime(st.st_atime, &info.fdateLastAccess, &info.ftimeLastAccess);
  PackTime(st.st_mtime, &info.fdateLastWrite, &info.ftimeLastWrite);
  bool folder = S_ISDIR(st.st_mode);
  info.cbFile = folder ? 0 : Clamp32(static_cast<unsigned long long>(st.st_size));
  info.cbFileAlloc = folder ? 0 : Clamp32(static_cast<unsigned long long>(st.st_blocks) * 512);
  info.attrFile = ExtendedBitsAt(at);
  if (IsReadOnly(st)) info.attrFile |= FILE_READONLY;
  if (folder) info.attrFile |= FILE_DIRECTORY;
  std::memcpy(pInfoBuf, &info, sizeof info);
  return NO_ERROR;
}

namespace {

// Opens what DosSetPathInfo changes: a regular file of a single name or a
// folder. A link is refused (its attributes would be those of its target,
// which may lie anywhere), and so are pipes and devices. A file of more than
// one name is first made a file of its own by an atomic copy: its other
// names, which may lie anywhere, keep their attributes.
APIRET OpenToChange(const HostLocation& at, int* fd, struct stat* st) {
  APIRET rc = StatAt(at, st, false);
  if (rc != NO_ERROR) return rc;
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return ERROR_ACCESS_DENIED;
  if (S_ISREG(st->st_mode) && st->st_nlink > 1) {
    rc = AtomicCopy(at, at);
    if (rc != NO_ERROR) return rc;
  }
  *fd = openat(at.dirFd, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : Os2ErrorAt(errno, at);
  // What is open is what gets changed, whatever the name holds by now.
  if (fstat(*fd, st) != 0 || (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) ||
      (S_ISREG(st->st_mode) && st->st_nlink > 1)) {
    close(*fd);
    return ERROR_ACCESS_DENIED;
  }
  return NO_ERROR;
}

}  // namespace

// Sets the attributes and the access and write stamps that differ from the
// file's; the host keeps no settable creation stamp, so that pair is
// accepted and not kept.
APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                      ULONG /*flOptions*/) {
  if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (pInfoBuf == nullptr || cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_INVALID_PARAMETER;
  FILESTATUS3 info;
  std::memcpy(&info, pInfoBuf, sizeof info);
  if ((info.attrFile & ~SETTABLE_BITS) != 0) return ERROR_INVALID_PARAMETER;
  if (!IsValidStamp(info.fdateLastAccess, info.ftimeLastAccess) ||
      !IsValidStamp(info.fdateLastWrite, info.ftimeLastWrite)) {
    return ERROR_INVALID_PARAMETER;
  }
  HostLocation at;
  APIRET rc = Locate(pszPathName, &at);
  if (rc != NO_ERROR) return rc;
  int fd = -1;
  struct stat st;
  rc = OpenToChange(at, &fd, &st);
  if (rc != NO_ERROR) return rc;

  struct timespec times[2] = {StampToSet(info.fdateLastAccess, info.ftimeLastAccess, st.st_atime),
                              StampToSet(info.fdateLastWrite, info.ftimeLastWrite, st.st_mtime)};
  // User extended attributes need write permission: they are set while the
  // file is writable, before it turns read-only or after it stops being so.
  bool readOnly = (info.attrFile & FILE_READONLY) != 0;
  mode_t mode = st.st_mode & 07777;
  if (readOnly) {
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  } else {
    mode |= S_IWUSR;
  }
  bool done = futimens(fd, times) == 0 && (!readOnly || SetExtendedBits(fd, info.attrFile)) &&
              fchmod(fd, mode) == 0 && (readOnly || SetExtendedBits(fd, info.attrFile));
  int err = errno;
  close(fd);
  return done ? NO_ERROR : Os2ErrorAt(err, at);
}

APIRET DosCopy(PCSZ pszSrc, PCSZ pszDst, ULONG ulOptions) {
  if ((ulOptions & ~DCPY_EXISTING) != 0) return ERROR_INVALID_PARAMETER;
  HostLocation source;
  struct stat sourceStat;
  APIRET rc = Locate(pszSrc, &source);
  if (rc == NO_ERROR) rc = StatAt(source, &sourceStat, true);
  if (rc != NO_ERROR) return rc;
  if (!S_ISREG(sourceStat.st_mode)) return ERROR_ACCESS_DENIED;  // folders are not copied

  HostLocation target;
  rc = Locate(pszDst, &target);
  if (rc != NO_ERROR) return rc;
  struct stat targetStat;
  if (fstatat(target.dirFd, target.name.c_str(), &targetStat, 0) == 0) {
    if (!(ulOptions & DCPY_EXISTING) || !S_ISREG(targetStat.st_mode) || IsReadOnly(targetStat)) {
      return ERROR_ACCESS_DENIED;
    }
  } else if (errno != ENOENT) {
    return Os2ErrorAt(errno, target);
  }
  return AtomicCopy(source, target);
}

APIRET DosReplaceModule(PCSZ pszOldModule, PCSZ pszNewModule, PCSZ pszBackupModule) {
  HostLocation oldModule;
  HostLocation newModule;
  APIRET rc = Locate(pszOldModule, &oldModule);
  if (rc == NO_ERROR && pszNewModule != nullptr) rc = Locate(pszNewModule, &newModule);
  if (rc != NO_ERROR) return rc;
  // Without a new module the original system only unlocks the old one.
  if (pszNewModule == nullptr) return NO_ERROR;

  struct stat st;
  rc = StatAt(newModule, &st, true);
  if (rc != NO_ERROR) return rc;
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (pszBackupModule != nullptr) {
    HostLocation backup;
    rc = Locate(pszBackupModule, &backup);
    if (rc == NO_ERROR) rc = AtomicCopy(oldModule, backup);
    if (rc != NO_ERROR) return rc;
  }
  return AtomicCopy(newModule, oldModule);
}
