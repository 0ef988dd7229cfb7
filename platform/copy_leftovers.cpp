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

// The folder that holds the target: through its pinned folder where it lies
// below one (location->dirFd), else below os2Base, entered from there without
// following a link (*opened, the caller's to close). False when it cannot be
// reached so. The target's own name is taken as given: the match of
// temporaries ignores case.
bool TargetFolder(const char* os2Base, const char* os2Target, HostLocation* location, int* opened) {
  *opened = -1;
  if (MapLocation(os2Target, location, false) != NO_ERROR) return false;
  if (location->dirFd != AT_FDCWD) return location->walkError == 0;
  std::string base;
  if (MapPath(os2Base, &base) != NO_ERROR) return false;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string prefix = base == "/" ? base : base + "/";
  const std::string& target = location->hostPath;
  if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  std::string relative = target.substr(prefix.size());
  size_t slash = relative.rfind('/');
  std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash);
  *opened = OpenFolderBelow(base, folder);
  return *opened >= 0;
}

}  // namespace

std::string CopyTemporaryTemplate(const std::string& hostTarget) {
  return HostParent(hostTarget) + "/." + NamePart(hostTarget) + ".XXXXXX";
}

namespace {

// The OS/2 path up to and with its last separator: targets with the same
// text here lie in the same folder.
std::string FolderText(const char* os2Path) {
  const char* last = nullptr;
  for (const char* c = os2Path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/') last = c;
  }
  return last == nullptr ? std::string() : std::string(os2Path, static_cast<size_t>(last - os2Path) + 1);
}

// The OS/2 path's last component: after its last separator, or after its
// drive letter.
std::string LastComponent(const char* os2Path) {
  std::string folder = FolderText(os2Path);
  if (!folder.empty()) return os2Path + folder.size();
  return os2Path[0] != '\0' && os2Path[1] == ':' ? os2Path + 2 : os2Path;
}

// Removes the regular files in the open folder that are temporaries of any of
// the name parts; how many were removed.
int RemoveTemporariesOf(int fd, const std::vector<std::string>& nameParts) {
  std::vector<std::string> scratch;
  const std::vector<std::string>* names = FolderNames(fd, &scratch);
  std::vector<std::string> stale;
  if (names != nullptr) {
    for (const std::string& name : *names) {
      for (const std::string& namePart : nameParts) {
        if (!IsTemporaryOf(name.c_str(), namePart)) continue;
        stale.push_back(name);
        break;
      }
    }
  }
  int removed = 0;
  for (const std::string& name : stale) {
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    OwnFolderChange change(fd);
    if (unlinkat(fd, name.c_str(), 0) != 0) continue;
    change.Done(name.c_str(), nullptr);
    ++removed;
  }
  return removed;
}

}  // namespace

int PlatformRemoveCopyLeftovers(const char* os2Base, const char* os2Target) {
  return PlatformRemoveCopyLeftoversOf(os2Base, &os2Target, 1);
}

int PlatformRemoveCopyLeftoversOf(const char* os2Base, const char* const* os2Targets, size_t count) {
  std::vector<bool> done(count, false);
  int removed = 0;
  for (size_t i = 0; i < count; ++i) {
    if (done[i]) continue;
    // The folder is looked up through its first target and read once for
    // all of its targets; their names differ from their host names in case
    // at most, which the match ignores.
    HostLocation location;
    int opened = -1;
    bool found = TargetFolder(os2Base, os2Targets[i], &location, &opened);
    const std::string folder = FolderText(os2Targets[i]);
    std::vector<std::string> nameParts;
    for (size_t j = i; j < count; ++j) {
      if (done[j] || FolderText(os2Targets[j]) != folder) continue;
      done[j] = true;
      nameParts.push_back(NamePart(LastComponent(os2Targets[j])));
    }
    if (!found) continue;
    removed += RemoveTemporariesOf(opened >= 0 ? opened : location.dirFd, nameParts);
    if (opened >= 0) close(opened);
  }
  return removed;
}
