// Standard-library file operations on OS/2 paths. Text streams that write
// go through a small cookie stream that turns "\n" into CR LF on the way to
// the file, as the original system's C library does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/host.h"

namespace {

int ErrnoFromOs2(APIRET rc) {
  switch (rc) {
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_INVALID_DRIVE:
      return ENODEV;
    default:
      return ENOENT;
  }
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

struct TextCookie {
  int fd;
};

ssize_t TextRead(void* cookie, char* buffer, size_t size) {
  return read(static_cast<TextCookie*>(cookie)->fd, buffer, size);
}

// Translates into a local buffer and writes it in large pieces, so that a
// text stream costs about as many writes as a binary one. glibc wants the
// count of caller bytes taken, or 0 on error.
ssize_t TextWrite(void* cookie, const char* buffer, size_t size) {
  int fd = static_cast<TextCookie*>(cookie)->fd;
  char translated[8192];
  size_t used = 0;
  for (size_t i = 0; i < size; ++i) {
    if (used + 2 > sizeof translated) {
      if (!WriteAll(fd, translated, used)) return 0;
      used = 0;
    }
    if (buffer[i] == '\n') translated[used++] = '\r';
    translated[used++] = buffer[i];
  }
  if (!WriteAll(fd, translated, used)) return 0;
  return static_cast<ssize_t>(size);
}

int TextSeek(void* cookie, off64_t* offset, int whence) {
  off_t result = lseek(static_cast<TextCookie*>(cookie)->fd, static_cast<off_t>(*offset), whence);
  if (result < 0) return -1;
  *offset = result;
  return 0;
}

int TextClose(void* cookie) {
  TextCookie* text = static_cast<TextCookie*>(cookie);
  int rc = close(text->fd);
  delete text;
  return rc;
}

// How a stream's mode opens its file.
struct OpenMode {
  int access;      // O_RDONLY, O_WRONLY or O_RDWR
  bool create;     // 'w': a new file replaces whatever file has the name
  bool append;     // 'a'
  bool exclusive;  // 'x': an existing name fails
};

bool ParseMode(const char* mode, OpenMode* parsed) {
  bool update = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      *parsed = {update ? O_RDWR : O_RDONLY, false, false, false};
      break;
    case 'w':
      *parsed = {update ? O_RDWR : O_WRONLY, true, false, false};
      break;
    case 'a':
      *parsed = {update ? O_RDWR : O_WRONLY, false, true, false};
      break;
    default:
      return false;
  }
  parsed->exclusive = std::strchr(mode, 'x') != nullptr;
  return true;
}

// Only a regular file is read or written: a pipe or a device would block or
// never end, a folder is no file. A file that is written in place (appended
// to, updated) must have no other name: a hard link planted at the name would
// carry the writes to a file elsewhere. -1 with errno set, the descriptor
// closed.
int KeepIfPlainFile(int fd, bool writes) {
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (writes && st.st_nlink > 1) {
    err = EMLINK;
  }
  if (err == 0) return fd;
  close(fd);
  errno = err;
  return -1;
}

// Takes the name for a new file: a regular file of that name goes, so that
// whatever else that file was (a hard link to a file elsewhere) is left
// alone. A link, a folder, a pipe or a device stays and fails, as does a
// file the caller could not write.
bool FreeName(const HostLocation& at, bool exclusive) {
  struct stat st;
  if (fstatat(at.dirFd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (exclusive) {
    errno = EEXIST;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  if (faccessat(at.dirFd, at.name.c_str(), W_OK, AT_EACCESS) != 0) return false;
  return unlinkat(at.dirFd, at.name.c_str(), 0) == 0 || errno == ENOENT;
}

// open() for a stream; -1 with errno set on failure. A stream that writes
// never goes through a link at its own name: the installation may hold links
// planted by those who may write into it. Reading follows one.
int OpenStream(const HostLocation& at, const OpenMode& mode) {
  bool writes = mode.access != O_RDONLY;
  if (mode.create) {
    OwnFolderChange change(at.dirFd);
    if (!FreeName(at, mode.exclusive)) return -1;
    int fd = openat(at.dirFd, at.name.c_str(), mode.access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) change.Done(nullptr, at.name.c_str());
    return fd;
  }
  int flags = mode.access | O_NONBLOCK | O_CLOEXEC;
  if (writes) flags |= O_NOFOLLOW;
  if (mode.append) flags |= O_APPEND | O_CREAT | (mode.exclusive ? O_EXCL : 0);
  OwnFolderChange change(mode.append ? at.dirFd : AT_FDCWD);  // only an append may make the file
  int fd = openat(at.dirFd, at.name.c_str(), flags, 0666);
  if (fd < 0) return -1;
  change.Done(nullptr, at.name.c_str());
  fd = KeepIfPlainFile(fd, writes);
  // Blocking again for the reads and writes themselves. The flags are those
  // it was opened with (F_SETFL takes only O_APPEND and the like from them):
  // no call to ask for them first.
  if (fd >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FILE* BinaryStream(int fd, const char* mode) {
  // fdopen() knows no 'x'; the file is open already.
  char plain[8];
  size_t used = 0;
  for (const char* c = mode; *c != '\0' && used + 1 < sizeof plain; ++c) {
    if (*c != 'x') plain[used++] = *c;
  }
  plain[used] = '\0';
  FILE* stream = fdopen(fd, plain);
  if (stream == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

FILE* TextStreamForWriting(int fd, const char* mode) {
  TextCookie* cookie = new TextCookie{fd};
  cookie_io_functions_t functions = {TextRead, TextWrite, TextSeek, TextClose};
  FILE* stream = fopencookie(cookie, mode, functions);
  if (stream == nullptr) {
    int err = errno;
    close(fd);
    delete cookie;
    errno = err;
  }
  return stream;
}

bool LocateOrSetErrno(const char* os2Path, HostLocation* location) {
  APIRET rc = MapLocation(os2Path, location);
  if (rc != NO_ERROR) {
    errno = ErrnoFromOs2(rc);
    return false;
  }
  if (location->walkError != 0) {
    errno = location->walkError;
    return false;
  }
  return true;
}

bool StatAt(const HostLocation& at, struct stat* st, bool followLink) {
  return fstatat(at.dirFd, at.name.c_str(), st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

FILE* PlatformOpenFile(const char* os2Path, const char* mode) {
  OpenMode parsed;
  if (mode == nullptr || !ParseMode(mode, &parsed)) {
    errno = EINVAL;
    return nullptr;
  }
  HostLocation location;
  if (!LocateOrSetErrno(os2Path, &location)) return nullptr;
  int fd = OpenStream(location, parsed);
  if (fd < 0) return nullptr;
  bool binary = std::strchr(mode, 'b') != nullptr;
  // Reading text needs no translation by any caller: it sees the bytes as
  // stored.
  if (binary || parsed.access == O_RDONLY) return BinaryStream(fd, mode);
  return TextStreamForWriting(fd, mode);
}

int PlatformPathExists(const char* os2Path) {
  HostLocation location;
  if (MapLocation(os2Path, &location) != NO_ERROR) return 0;
  struct stat st;
  if (location.walkError == 0 && StatAt(location, &st, true)) return 1;
  int err = location.walkError != 0 ? location.walkError : errno;
  // Only a name that is not there is absent. A path that cannot be examined
  // (an I/O error, no permission) counts as present, so that a caller goes on
  // to open it and meets the error there instead of passing the file over.
  return err == ENOENT || err == ENOTDIR ? 0 : 1;
}

int PlatformSetFileTimes(const char* os2Path, uint32_t accessTime, uint32_t writeTime) {
  HostLocation location;
  if (!LocateOrSetErrno(os2Path, &location)) return -1;
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(accessTime);
  times[1].tv_sec = static_cast<time_t>(writeTime);
  // A link has no times of the file's own to carry: it is refused. So is a
  // file of more than one name, whose times are another's too.
  int fd = openat(location.dirFd, location.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  fd = KeepIfPlainFile(fd, true);
  if (fd < 0) return -1;
  int rc = futimens(fd, times);
  int err = errno;
  close(fd);
  errno = err;
  return rc == 0 ? 0 : -1;
}

namespace {

uint32_t Seconds32(time_t seconds) {
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

}  // namespace

int PlatformGetFileTimes(const char* os2Path, uint32_t* accessTime, uint32_t* writeTime) {
  HostLocation location;
  struct stat st;
  if (!LocateOrSetErrno(os2Path, &location) || !StatAt(location, &st, true)) return -1;
  *accessTime = Seconds32(st.st_atim.tv_sec);
  *writeTime = Seconds32(st.st_mtim.tv_sec);
  return 0;
}

int PlatformSameFile(const char* os2PathA, const char* os2PathB) {
  HostLocation locationA;
  HostLocation locationB;
  struct stat a;
  struct stat b;
  if (!LocateOrSetErrno(os2PathA, &locationA) || !LocateOrSetErrno(os2PathB, &locationB)) return 0;
  if (!StatAt(locationA, &a, true) || !StatAt(locationB, &b, true)) return 0;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

int PlatformIsRegularFile(const char* os2Path) {
  HostLocation location;
  struct stat st;
  return LocateOrSetErrno(os2Path, &location) && StatAt(location, &st, false) && S_ISREG(st.st_mode) ? 1 : 0;
}

int PlatformIsFileToRead(const char* os2Path) {
  HostLocation location;
  struct stat st;
  return LocateOrSetErrno(os2Path, &location) && StatAt(location, &st, true) && S_ISREG(st.st_mode) ? 1 : 0;
}

int PlatformIsSymbolicLink(const char* os2Path) {
  HostLocation location;
  struct stat st;
  return LocateOrSetErrno(os2Path, &location) && StatAt(location, &st, false) && S_ISLNK(st.st_mode) ? 1 : 0;
}

int PlatformFlushFileData(const char* os2Path) {
  HostLocation location;
  if (!LocateOrSetErrno(os2Path, &location)) return -1;
  int fd = openat(location.dirFd, location.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  errno = err;
  return rc == 0 ? 0 : -1;
}

void PlatformStartWriteBack(const char* os2Path) {
  HostLocation location;
  if (!LocateOrSetErrno(os2Path, &location)) return;
  int fd = openat(location.dirFd, location.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint: the flush reports
  close(fd);
}

int PlatformFlushFolderOf(const char* os2Path) {
  HostLocation location;
  if (!LocateOrSetErrno(os2Path, &location)) return -1;
  return SyncFolderOf(location) ? 0 : -1;
}

int PlatformIsTerminal(FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1 ? 1 : 0; }
