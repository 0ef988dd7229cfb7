// The temporaries of atomic copies: their names, and removing those that a
// copy cut off by a kill or a crash left behind.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"

namespace {

// Longest part of the target's name that a temporary's name repeats, so that
// it stays within a host name's limit.
constexpr size_t NAME_PART_MAX = 64;
// mkstemp's unique part: letters and digits.
constexpr size_t UNIQUE_LENGTH = 6;

std::string NamePart(const std::string& hostTarget) {
  size_t slash = hostTarget.rfind('/');
  std::string name = slash == std::string::npos ? hostTarget : hostTarget.substr(slash + 1);
  return name.substr(0, NAME_PART_MAX);
}

// "." + the target's name part + "." + six letters or digits; the name part
// compared without regard to case, since the target's host name may differ in
// case from the name the next run asks for.
bool IsTemporaryOf(const char* entry, const std::string& namePart) {
  size_t length = std::strlen(entry);
  if (length != 1 + namePart.size() + 1 + UNIQUE_LENGTH) return false;
  if (entry[0] != '.' || entry[1 + namePart.size()] != '.') return false;
  if (strncasecmp(entry + 1, namePart.c_str(), namePart.size()) != 0) return false;
  for (size_t i = length - UNIQUE_LENGTH; i < length; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
  }
  return true;
}

// The folder `relative` below `base`, opened without following a link on
// the way down; -1 when any of its components is a link or missing.
int OpenFolderBelow(const std::string& base, const std::string& relative) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t start = 0; fd >= 0 && start < relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

// The folder that holds the target, opened for reading: through its pinned
// folder where it lies below one, else below os2Base, entered from there
// without following a link. -1 when it cannot be reached so.
int OpenTargetFolder(const char* os2Base, const char* os2Target, std::string* target) {
  HostLocation location;
  if (MapLocation(os2Target, &location) != NO_ERROR) return -1;
  *target = location.hostPath;
  if (location.dirFd != AT_FDCWD) {
    if (location.walkError != 0) return -1;
    return openat(location.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  std::string base;
  if (MapPath(os2Base, &base) != NO_ERROR) return -1;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string prefix = base == "/" ? base : base + "/";
  if (target->size() <= prefix.size() || target->compare(0, prefix.size(), prefix) != 0) return -1;
  std::string relative = target->substr(prefix.size());
  size_t slash = relative.rfind('/');
  std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash);
  return OpenFolderBelow(base, folder);
}

}  // namespace

std::string CopyTemporaryTemplate(const std::string& hostTarget) {
  return HostParent(hostTarget) + "/." + NamePart(hostTarget) + ".XXXXXX";
}

int PlatformRemoveCopyLeftovers(const char* os2Base, const char* os2Target) {
  std::string target;
  int fd = OpenTargetFolder(os2Base, os2Target, &target);
  if (fd < 0) return 0;
  const std::string namePart = NamePart(target);
  std::vector<std::string> scratch;
  const std::vector<std::string>* names = FolderNames(fd, &scratch);
  std::vector<std::string> stale;
  if (names != nullptr) {
    for (const std::string& name : *names) {
      if (IsTemporaryOf(name.c_str(), namePart)) stale.push_back(name);
    }
  }
  int removed = 0;
  for (const std::string& name : stale) {
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlinkat(fd, name.c_str(), 0) == 0) ++removed;
  }
  close(fd);
  return removed;
}
