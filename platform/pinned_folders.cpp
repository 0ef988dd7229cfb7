// Pinned folders: the installation and the work folders of a run, each
// opened once without following a link and checked for its owner. Every
// later call on a path inside one goes through the open folder
// (MapLocation), so that swapping a name for a link while the update runs
// changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"

namespace {

std::vector<PinnedFolder>& Pins() {
  static std::vector<PinnedFolder> pins;
  return pins;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The next component of an OS/2 path from *at on; false at the end.
bool NextComponent(const char* path, size_t* at, size_t* start, size_t* length) {
  size_t i = *at;
  while (IsSeparator(path[i])) ++i;
  if (path[i] == '\0') {
    *at = i;
    return false;
  }
  *start = i;
  while (path[i] != '\0' && !IsSeparator(path[i])) ++i;
  *length = i - *start;
  *at = i;
  return true;
}

bool IsDotComponent(const char* text, size_t length) {
  return (length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.');
}

// Offset in os2Path after the components of prefix, each equal as written;
// 0 when os2Path does not begin with them, holds "." or "..", or has nothing
// after them.
size_t RestAfter(const char* os2Path, const std::string& prefix) {
  size_t at = 0;
  size_t prefixAt = 0;
  size_t start = 0;
  size_t length = 0;
  size_t prefixStart = 0;
  size_t prefixLength = 0;
  // A drive letter or a leading separator must agree too.
  if (IsSeparator(os2Path[0]) != IsSeparator(prefix[0])) return 0;
  while (NextComponent(prefix.c_str(), &prefixAt, &prefixStart, &prefixLength)) {
    if (!NextComponent(os2Path, &at, &start, &length)) return 0;
    if (length != prefixLength || std::strncmp(os2Path + start, prefix.c_str() + prefixStart, length) != 0) {
      return 0;
    }
    if (IsDotComponent(os2Path + start, length)) return 0;
  }
  size_t rest = at;
  bool any = false;
  while (NextComponent(os2Path, &at, &start, &length)) {
    if (IsDotComponent(os2Path + start, length)) return 0;
    any = true;
  }
  return any ? rest : 0;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

const PinnedFolder* FindPinnedFolder(const std::string& hostPath) {
  for (const PinnedFolder& pin : Pins()) {
    if (pin.hostPath == hostPath) return &pin;
  }
  return nullptr;
}

const PinnedFolder* FindPinnedPrefix(const char* os2Path, size_t* rest) {
  const PinnedFolder* best = nullptr;
  size_t bestRest = 0;
  for (const PinnedFolder& pin : Pins()) {
    size_t after = RestAfter(os2Path, pin.os2Path);
    if (after > bestRest) {
      best = &pin;
      bestRest = after;
    }
  }
  *rest = bestRest;
  return best;
}

const PinnedFolder* FindPinnedFd(int fd) {
  for (const PinnedFolder& pin : Pins()) {
    if (pin.fd == fd) return &pin;
  }
  return nullptr;
}

void ForgetPinnedFolder(const std::string& hostPath) {
  std::vector<PinnedFolder>& pins = Pins();
  for (size_t i = 0; i < pins.size(); ++i) {
    if (pins[i].hostPath != hostPath) continue;
    close(pins[i].fd);
    pins.erase(pins.begin() + static_cast<std::ptrdiff_t>(i));
    // Names kept in step through the pin are not kept past it.
    ForgetFolderNames();
    return;
  }
}

PinResult PlatformPinFolder(const char* os2Path, int workFolder) {
  ForgetFoldersOnTheWay();
  HostLocation location;
  if (MapLocation(os2Path, &location) != NO_ERROR) return PIN_FAILED;
  std::string name = WithoutTrailingSlash(location.name);
  if (location.walkError != 0) {
    errno = location.walkError;
    return errno == ELOOP ? PIN_LINK : PIN_ABSENT;
  }
  int fd = openat(location.dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link fails with ELOOP, or with ENOTDIR where the folder is asked for.
    struct stat named;
    if (errno == ELOOP ||
        (fstatat(location.dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode))) {
      return PIN_LINK;
    }
    // Not there (a work folder that could not be made, the installation
    // without its subfolder): whatever is made there later is reached from
    // the folder above without following a link.
    if (errno == ENOENT || errno == ENOTDIR) return PIN_ABSENT;
    return PIN_FAILED;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return PIN_FAILED;
  }
  uid_t self = geteuid();
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  PinResult result = PIN_OK;
  if (st.st_uid != self && st.st_uid != 0) {
    result = PIN_FOREIGN;
  } else if (workFolder && othersWrite) {
    // A folder of our own keeps no one else's write permission; one that
    // is root's while we are not cannot be made so.
    if (st.st_uid != self) {
      result = PIN_FOREIGN;
    } else if (fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
      result = PIN_FAILED;
    }
  }
  if (result != PIN_OK) {
    close(fd);
    return result;
  }
  std::string hostPath = WithoutTrailingSlash(location.hostPath);
  ForgetPinnedFolder(hostPath);
  Pins().push_back({os2Path, hostPath, fd, workFolder != 0, st.st_dev, st.st_ino});
  return PIN_OK;
}

void PlatformUnpinFolders(void) {
  for (const PinnedFolder& pin : Pins()) close(pin.fd);
  Pins().clear();
  ForgetFolderNames();
  ForgetFoldersOnTheWay();
}
