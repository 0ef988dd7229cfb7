// The drive mapping: OS/2 paths to host paths and back, with the
// case-insensitive, case-preserving lookup of the original file systems.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasDriveLetter(const char* path) {
  char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

// Characters that no OS/2 file name may hold; ':' only after a drive letter.
bool HasInvalidCharacter(const char* path) {
  for (size_t i = 0; path[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || std::strchr("<>|\"*?", c) != nullptr) return true;
    if (c == ':' && !(i == 1 && HasDriveLetter(path))) return true;
  }
  return false;
}

// True when a component follows p (the end of one) in an OS/2 path.
bool HasComponentAfter(const char* p) {
  while (IsSeparator(*p)) ++p;
  return *p != '\0';
}

void AppendComponent(std::string* path, const std::string& name) {
  if (!path->empty() && path->back() != '/') path->push_back('/');
  path->append(name);
}

// Folders on the way that were found under their exact names, outside the
// pinned folders: the drive's folder and the installation above all, which
// the look-ups before the pins (the measure of the package, the free-space
// check) pass on every path. Forgotten when a folder is pinned or let go, so
// that a folder's name is looked up afresh for the pin.
// The packer's workers map paths on several threads at once: every use of
// the list holds its lock.
struct FolderOnTheWay {
  std::string path;  // the host path of the folder
};

struct FoldersOnTheWay {
  std::mutex lock;
  std::vector<FolderOnTheWay> folders;
};

FoldersOnTheWay& KeptFolders() {
  static FoldersOnTheWay kept;
  return kept;
}

constexpr size_t FOLDERS_ON_THE_WAY = 16;

bool IsFolderOnTheWay(const std::string& path) {
  FoldersOnTheWay& kept = KeptFolders();
  std::lock_guard<std::mutex> hold(kept.lock);
  for (const FolderOnTheWay& folder : kept.folders) {
    if (folder.path == path) return true;
  }
  return false;
}

void KeepFolderOnTheWay(const std::string& path) {
  FoldersOnTheWay& kept = KeptFolders();
  std::lock_guard<std::mutex> hold(kept.lock);
  if (kept.folders.size() < FOLDERS_ON_THE_WAY) kept.folders.push_back({path});
}

// The host name of one component inside folder: the exact name when it
// exists, else the only name that matches without regard to case, else the
// name as given (a new file keeps the case it is given). A folder on the way
// to another component (onTheWay) found under its exact name is kept.
std::string ResolveComponent(const std::string& folder, const std::string& name, bool onTheWay) {
  std::string scanFolder = folder.empty() ? "." : folder;
  std::string exact = scanFolder;
  AppendComponent(&exact, name);
  // Only absolute paths: a relative one would change its meaning with the
  // current folder.
  bool keep = onTheWay && exact[0] == '/';
  if (keep && IsFolderOnTheWay(exact)) return name;
  struct stat st;
  if (lstat(exact.c_str(), &st) == 0) {
    if (keep && S_ISDIR(st.st_mode)) KeepFolderOnTheWay(exact);
    return name;
  }

  DIR* dir = opendir(scanFolder.c_str());
  if (dir == nullptr) return name;
  std::string match;
  int matches = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name.c_str()) == 0) {
      match = entry->d_name;
      ++matches;
    }
  }
  closedir(dir);
  return matches == 1 ? match : name;
}

// Absolute form of a host folder: relative ones are taken from the current
// directory; trailing slashes are dropped ("" stands for "/").
std::string AbsoluteFolder(const char* folder) {
  std::string result;
  if (folder[0] != '/') {
    char cwd[HOST_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) result = cwd;
    result.push_back('/');
  }
  result.append(folder);
  while (!result.empty() && result.back() == '/') result.pop_back();
  return result;
}

// Host path with duplicate slashes and "." components removed.
std::string NormalisedHostPath(const char* hostPath) {
  std::string input;
  if (hostPath[0] != '/') {
    char cwd[HOST_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) input = cwd;
    input.push_back('/');
  }
  input.append(hostPath);
  std::string result;
  size_t i = 0;
  while (i < input.size()) {
    while (i < input.size() && input[i] == '/') ++i;
    size_t end = input.find('/', i);
    if (end == std::string::npos) end = input.size();
    std::string name = input.substr(i, end - i);
    if (!name.empty() && name != ".") result += "/" + name;
    i = end;
  }
  return result;  // "" for the root
}

// The folder with symbolic links resolved ("" for "/"); as given when it
// cannot be resolved.
std::string ResolvedFolder(const std::string& folder) {
  if (folder.empty()) return folder;
  char* resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return folder;
  std::string result = resolved;
  std::free(resolved);
  if (result == "/") result.clear();
  return result;
}

bool FolderHolds(const std::string& folder, const std::string& path) {
  if (folder.empty()) return true;
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

APIRET CopyOut(const std::string& text, char* out, size_t cap) {
  if (text.size() + 1 > cap) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return NO_ERROR;
}

}  // namespace

void ForgetFoldersOnTheWay() {
  FoldersOnTheWay& kept = KeptFolders();
  std::lock_guard<std::mutex> hold(kept.lock);
  kept.folders.clear();
}

bool DriveFolder(char letter, std::string* folder) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return false;
  char name[] = "OS2_DRIVE_X";
  name[sizeof name - 2] = letter;
  const char* value = std::getenv(name);
  if (value == nullptr && letter == 'Z') value = "/";
  if (value == nullptr || value[0] == '\0') return false;
  *folder = AbsoluteFolder(value);
  return true;
}

std::string HostParent(const std::string& hostPath) {
  std::string path = hostPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// The walk of MapLocation: the host path so far and, once inside a pinned
// folder, the open folder it names. Below a pin every folder is entered from
// the one before it without following a link.
class Walk {
 public:
  Walk() = default;
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() { CloseOwned(); }

  std::string result;

  void UsePin(const PinnedFolder& pin) {
    CloseOwned();
    dirFd_ = pin.fd;
    inTree_ = true;
    walkError_ = 0;
  }
  void LeaveTree() {
    CloseOwned();
    dirFd_ = AT_FDCWD;
    inTree_ = false;
    walkError_ = 0;
  }
  // After "..": the pin at the new place, if any.
  void Relocate() {
    const PinnedFolder* pin = FindPinnedFolder(result);
    if (pin != nullptr) {
      UsePin(*pin);
    } else {
      LeaveTree();
    }
  }
  // Steps into the folder `name` that result now ends with.
  void Enter(const std::string& name) {
    const PinnedFolder* pin = FindPinnedFolder(result);
    if (pin != nullptr) {
      UsePin(*pin);
      return;
    }
    if (!inTree_ || walkError_ != 0) return;
    int next = openat(dirFd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      walkError_ = errno;
      // A link asked for as a folder may fail as "not a folder": it is a link.
      struct stat st;
      if (walkError_ == ENOTDIR && fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        walkError_ = ELOOP;
      }
      return;
    }
    CloseOwned();
    ownedFd_ = dirFd_ = next;
  }
  std::string Resolve(const std::string& name, bool onTheWay) {
    if (name == "." || name == "..") return name;
    if (!inTree_) return ResolveComponent(result, name, onTheWay);
    if (walkError_ != 0) return name;
    return ResolveComponentAt(dirFd_, name);
  }
  // Hands the folder that holds the last component to the location.
  void Finish(const std::string& last, HostLocation* location) {
    if (!inTree_ || last.empty()) {
      location->dirFd = AT_FDCWD;
      location->name = location->hostPath;
      return;
    }
    location->dirFd = dirFd_;
    location->walkError = walkError_;
    location->ownedFd = ownedFd_;
    ownedFd_ = -1;
    location->name = last;
    if (!location->hostPath.empty() && location->hostPath.back() == '/') location->name.push_back('/');
  }

 private:
  void CloseOwned() {
    if (ownedFd_ >= 0) close(ownedFd_);
    ownedFd_ = -1;
  }
  // The host name of one component inside an open folder, as ResolveComponent.
  // A work folder's names are kept in step with the run's own changes: they
  // answer for the exact name too, without a look at the name itself.
  static std::string ResolveComponentAt(int dirFd, const std::string& name) {
    const PinnedFolder* pin = FindPinnedFd(dirFd);
    bool namesKept = pin != nullptr && pin->workFolder;
    struct stat st;
    if (!namesKept && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
    std::vector<std::string> scratch;
    const std::vector<std::string>* names = FolderNames(dirFd, &scratch);
    if (names == nullptr) return name;
    const std::string* match = nullptr;
    int matches = 0;
    for (const std::string& entry : *names) {
      if (namesKept && entry == name) return name;
      if (strcasecmp(entry.c_str(), name.c_str()) == 0) {
        match = &entry;
        ++matches;
      }
    }
    return matches == 1 ? *match : name;
  }

  int dirFd_ = AT_FDCWD;
  int ownedFd_ = -1;
  int walkError_ = 0;
  bool inTree_ = false;
};

}  // namespace

HostLocation::~HostLocation() {
  if (ownedFd >= 0) close(ownedFd);
}

APIRET MapLocation(const char* os2Path, HostLocation* location, bool resolveLast) {
  if (os2Path == nullptr) return ERROR_INVALID_PARAMETER;
  if (std::strlen(os2Path) > CCH_MAXPATH - 1) return ERROR_FILENAME_EXCED_RANGE;
  if (os2Path[0] == '\0') return ERROR_PATH_NOT_FOUND;
  if (HasInvalidCharacter(os2Path)) return ERROR_INVALID_NAME;

  const char* rest = os2Path;
  Walk walk;
  std::string& result = walk.result;
  bool rooted = false;
  size_t rootLength = 0;
  size_t pinnedRest = 0;
  // A path below a pinned folder starts there: nothing above it is looked
  // up again.
  if (const PinnedFolder* pin = FindPinnedPrefix(os2Path, &pinnedRest)) {
    result = pin->hostPath;
    rest = os2Path + pinnedRest;
    rooted = true;
    rootLength = result.size();
    walk.UsePin(*pin);
  } else {
    if (HasDriveLetter(os2Path)) {
      std::string folder;
      if (!DriveFolder(os2Path[0], &folder)) return ERROR_INVALID_DRIVE;
      result = folder.empty() ? "/" : folder;
      rest = os2Path + 2;
    } else if (IsSeparator(os2Path[0])) {
      result = "/";
    }
    rooted = !result.empty();
    rootLength = result.size();
    if (rooted) walk.Relocate();
  }

  std::string pending;  // the last component, entered once another follows
  for (const char* p = rest; *p != '\0';) {
    while (IsSeparator(*p)) ++p;
    const char* end = p;
    while (*end != '\0' && !IsSeparator(*end)) ++end;
    if (end == p) break;
    std::string name(p, static_cast<size_t>(end - p));
    p = end;
    if (!pending.empty()) walk.Enter(pending);
    pending.clear();
    // Rooted paths step up in place and never above their root, as on the
    // original system; a relative path keeps "." and ".." for the host.
    if (rooted && name == ".") continue;
    if (rooted && name == "..") {
      size_t slash = result.rfind('/');
      if (result.size() > rootLength && slash != std::string::npos) {
        result.resize(slash < rootLength ? rootLength : slash);
      }
      walk.Relocate();
      continue;
    }
    bool onTheWay = HasComponentAfter(p);
    if (resolveLast || onTheWay) name = walk.Resolve(name, onTheWay);
    AppendComponent(&result, name);
    pending = name;
  }
  // "dir\" stays a path that only a directory satisfies.
  size_t restLength = std::strlen(rest);
  if (restLength > 0 && IsSeparator(rest[restLength - 1]) && !result.empty() && result.back() != '/') {
    result.push_back('/');
  }
  if (result.size() > HOST_PATH_MAX - 1) return ERROR_FILENAME_EXCED_RANGE;
  location->hostPath = result;
  std::string folderPath = result;
  while (folderPath.size() > 1 && folderPath.back() == '/') folderPath.pop_back();
  location->pinned = FindPinnedFolder(folderPath) != nullptr;
  walk.Finish(pending, location);
  return NO_ERROR;
}

APIRET MapPath(const char* os2Path, std::string* hostPath) {
  HostLocation location;
  APIRET rc = MapLocation(os2Path, &location);
  if (rc == NO_ERROR) *hostPath = location.hostPath;
  return rc;
}

APIRET Os2PathToHost(const char* os2Path, char* hostPath, size_t hostCap) {
  std::string result;
  APIRET rc = MapPath(os2Path, &result);
  if (rc != NO_ERROR) return rc;
  return CopyOut(result, hostPath, hostCap);
}

APIRET HostPathToOs2(const char* hostPath, char* os2Path, size_t os2Cap) {
  if (hostPath == nullptr || hostPath[0] == '\0') return ERROR_INVALID_PARAMETER;
  std::string path = NormalisedHostPath(hostPath);

  // A drive's folder is matched as written and with its links resolved, so
  // that a resolved host path (the running executable's) finds it too.
  char bestLetter = 0;
  std::string bestFolder;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string folder;
    if (!DriveFolder(letter, &folder)) continue;
    std::string candidates[2] = {folder, ResolvedFolder(folder)};
    for (const std::string& candidate : candidates) {
      if (!FolderHolds(candidate, path)) continue;
      if (bestLetter == 0 || candidate.size() > bestFolder.size()) {
        bestLetter = letter;
        bestFolder = candidate;
      }
    }
  }

  // No mapped drive holds it: the driveless form, which maps back to itself.
  std::string result;
  std::string rest = path;
  if (bestLetter != 0) {
    result = std::string(1, bestLetter) + ":";
    rest = path.substr(bestFolder.size());
  }
  if (rest.empty()) rest = "/";
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  result += rest;
  if (result.size() > CCH_MAXPATH - 1) return ERROR_FILENAME_EXCED_RANGE;
  if (result.size() + 1 > os2Cap) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(os2Path, result.c_str(), result.size() + 1);
  return NO_ERROR;
}

APIRET Os2ErrorFromErrno(int err, const std::string& hostPath) {
  switch (err) {
    case ENOENT: {
      struct stat st;
      std::string parent = HostParent(hostPath);
      bool parentIsFolder = stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      return parentIsFolder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ETXTBSY:
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

APIRET Os2ErrorAt(int err, const HostLocation& location) {
  if (location.dirFd != AT_FDCWD) {
    // The folder that holds the name is open: a missing name is a missing
    // file; a folder on the way that could not be entered is a bad path.
    if (location.walkError != 0) return ERROR_PATH_NOT_FOUND;
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
  }
  return Os2ErrorFromErrno(err, location.hostPath);
}
