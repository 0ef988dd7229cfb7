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

// open() flags for an fopen() mode; -1 for a mode that is not one.
int OpenFlags(const char* mode) {
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = 0;
      break;
    case 'w':
      flags = O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  bool update = std::strchr(mode, '+') != nullptr;
  if (update) {
    flags |= O_RDWR;
  } else {
    flags |= mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  }
  if (std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  // A stream that writes never goes through a link at its own name: the
  // installation may hold links planted by those who may write into it.
  if (flags & (O_WRONLY | O_RDWR)) flags |= O_NOFOLLOW;
  return flags | O_CLOEXEC;
}

// open() for a stream that writes; -1 with errno set on failure.
int OpenForWriting(const char* hostPath, const char* mode) {
  int flags = OpenFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return -1;
  }
  return open(hostPath, flags, 0666);
}

FILE* OpenBinaryForWriting(const char* hostPath, const char* mode) {
  int fd = OpenForWriting(hostPath, mode);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

FILE* OpenTextForWriting(const char* hostPath, const char* mode) {
  int fd = OpenForWriting(hostPath, mode);
  if (fd < 0) return nullptr;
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

bool MapOrSetErrno(const char* os2Path, std::string* hostPath) {
  APIRET rc = MapPath(os2Path, hostPath);
  if (rc == NO_ERROR) return true;
  errno = ErrnoFromOs2(rc);
  return false;
}

}  // namespace

FILE* PlatformOpenFile(const char* os2Path, const char* mode) {
  std::string hostPath;
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (!MapOrSetErrno(os2Path, &hostPath)) return nullptr;
  bool binary = std::strchr(mode, 'b') != nullptr;
  bool writes = mode[0] == 'w' || mode[0] == 'a' || std::strchr(mode, '+') != nullptr;
  // Reading text needs no translation by any caller: it sees the bytes as
  // stored. Reading may go through a link; writing never does.
  if (!writes) return std::fopen(hostPath.c_str(), mode);
  if (binary) return OpenBinaryForWriting(hostPath.c_str(), mode);
  return OpenTextForWriting(hostPath.c_str(), mode);
}

int PlatformPathExists(const char* os2Path) {
  std::string hostPath;
  if (!MapOrSetErrno(os2Path, &hostPath)) return 0;
  struct stat st;
  if (stat(hostPath.c_str(), &st) == 0) return 1;
  // Only a name that is not there is absent. A path that cannot be examined
  // (an I/O error, no permission) counts as present, so that a caller goes on
  // to open it and meets the error there instead of passing the file over.
  return errno == ENOENT || errno == ENOTDIR ? 0 : 1;
}

int PlatformSetFileTimes(const char* os2Path, uint32_t accessTime, uint32_t writeTime) {
  std::string hostPath;
  if (!MapOrSetErrno(os2Path, &hostPath)) return -1;
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(accessTime);
  times[1].tv_sec = static_cast<time_t>(writeTime);
  // A link has no times of the file's own to carry: it is refused.
  struct stat st;
  if (lstat(hostPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  return utimensat(AT_FDCWD, hostPath.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

namespace {

uint32_t Seconds32(time_t seconds) {
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

}  // namespace

int PlatformGetFileTimes(const char* os2Path, uint32_t* accessTime, uint32_t* writeTime) {
  std::string hostPath;
  if (!MapOrSetErrno(os2Path, &hostPath)) return -1;
  struct stat st;
  if (stat(hostPath.c_str(), &st) != 0) return -1;
  *accessTime = Seconds32(st.st_atim.tv_sec);
  *writeTime = Seconds32(st.st_mtim.tv_sec);
  return 0;
}

int PlatformSameFile(const char* os2PathA, const char* os2PathB) {
  std::string hostA;
  std::string hostB;
  if (!MapOrSetErrno(os2PathA, &hostA) || !MapOrSetErrno(os2PathB, &hostB)) return 0;
  struct stat a;
  struct stat b;
  if (stat(hostA.c_str(), &a) != 0 || stat(hostB.c_str(), &b) != 0) return 0;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

int PlatformIsRegularFile(const char* os2Path) {
  std::string hostPath;
  if (!MapOrSetErrno(os2Path, &hostPath)) return 0;
  struct stat st;
  return lstat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int PlatformIsSymbolicLink(const char* os2Path) {
  std::string hostPath;
  if (!MapOrSetErrno(os2Path, &hostPath)) return 0;
  struct stat st;
  return lstat(hostPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

int PlatformFlushFile(const char* os2Path) {
  std::string hostPath;
  if (!MapOrSetErrno(os2Path, &hostPath)) return -1;
  int fd = open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) {
    errno = err;
    return -1;
  }
  // The name must last as well as the bytes. Some file systems cannot flush
  // a folder at all; only an I/O error counts.
  int folder = open(HostParent(hostPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  rc = fsync(folder) != 0 && errno == EIO ? -1 : 0;
  err = errno;
  close(folder);
  errno = err;
  return rc;
}

int PlatformIsTerminal(FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1 ? 1 : 0; }
