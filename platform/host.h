// Private helpers of the OS/2 service layer: the pieces every service needs
// to turn OS/2 requests into host calls and host failures into OS/2 codes.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/os2.h"

// Longest host path the layer composes (with its terminator).
constexpr size_t HOST_PATH_MAX = 4096;

// Maps an OS/2 path to a host path in a std::string. NO_ERROR or the code of
// Os2PathToHost.
APIRET MapPath(const char* os2Path, std::string* hostPath);

// Where a host call on an OS/2 path goes. Below a pinned folder (see
// PlatformPinFolder) it is the open folder that holds the last component and
// that component's name, reached from the pin without following a link, so
// that a name swapped for a link since the pin changes nothing. Elsewhere it
// is the current directory (AT_FDCWD) and the whole host path.
class HostLocation {
 public:
  HostLocation() = default;
  HostLocation(const HostLocation&) = delete;
  HostLocation& operator=(const HostLocation&) = delete;
  ~HostLocation();

  std::string hostPath;  // the whole host path, for messages and codes
  int dirFd = AT_FDCWD;  // or the folder that holds `name`
  std::string name;      // relative to dirFd
  // errno of a folder on the way below a pin that could not be entered (a
  // link, missing, not a folder): every call on the location fails with it.
  int walkError = 0;
  int ownedFd = -1;     // a folder opened on the way, closed with the location
  bool pinned = false;  // the path is itself a pinned folder
};

// Maps an OS/2 path to its location. NO_ERROR or the code of Os2PathToHost.
// Without resolveLast the last component keeps the case it is given, without
// a look into its folder: for a caller that matches names in that folder
// without regard to case itself.
APIRET MapLocation(const char* os2Path, HostLocation* location, bool resolveLast = true);

// The OS/2 code for a failed host call on a location; as Os2ErrorFromErrno.
APIRET Os2ErrorAt(int err, const HostLocation& location);

// The pinned folder at exactly this host path, or null.
struct PinnedFolder {
  std::string os2Path;   // as pinned
  std::string hostPath;  // without a trailing slash
  int fd;
  bool workFolder;  // closed to others' writing: only this run (or root) changes it
  dev_t device;     // the open folder's identity
  ino_t inode;
};
const PinnedFolder* FindPinnedFolder(const std::string& hostPath);
// The pinned folder open as fd, or null.
const PinnedFolder* FindPinnedFd(int fd);
// The pinned folder whose OS/2 path begins os2Path (component by component,
// exactly as written), the longest; *rest gets the offset of what follows.
const PinnedFolder* FindPinnedPrefix(const char* os2Path, size_t* rest);
// Forgets the folders outside the pins that the look-ups found on their way
// (see PlatformPinFolder: a folder is looked up afresh for its pin).
void ForgetFoldersOnTheWay();
// Drops a pin (its folder was removed).
void ForgetPinnedFolder(const std::string& hostPath);

// The OS/2 code for a failed host call on hostPath. ENOENT is told apart:
// a missing last component is ERROR_FILE_NOT_FOUND, a missing or non-directory
// parent ERROR_PATH_NOT_FOUND.
APIRET Os2ErrorFromErrno(int err, const std::string& hostPath);

// The host folder of a drive letter, without trailing slashes ("" for "/").
// false when the drive is not mapped.
bool DriveFolder(char letter, std::string* folder);

// The folder part of a host path ("." when there is none).
std::string HostParent(const std::string& hostPath);

// mkstemp() template of the temporary that an atomic copy to hostTarget
// writes beside it: "<folder>/.<name>.XXXXXX", the name cut short to stay
// within a host name's limit, so that a copy cut off by a kill shows what it
// was and the next run can find it.
std::string CopyTemporaryTemplate(const std::string& hostTarget);

// The names in the open folder dirFd (with "." and ".."), read into *scratch,
// or the names read before while the folder's identity and change stamps are
// as they were then (kept only where a later change must show in them). Null
// when the folder cannot be read. Valid until the next call.
const std::vector<std::string>* FolderNames(int dirFd, std::vector<std::string>* scratch);

// A change this run makes to an entry of the open folder dirFd. The names of
// a pinned work folder, which no one else writes into, are kept in step with
// the run's own changes instead of read again after each: made before the
// change, told by Done after it succeeded. A change by anyone else since the
// names were read, seen in the folder's stamps before this change, lets them
// go. Without Done (the change failed) the stamps tell the next look.
class OwnFolderChange {
 public:
  explicit OwnFolderChange(int dirFd);
  OwnFolderChange(const OwnFolderChange&) = delete;
  OwnFolderChange& operator=(const OwnFolderChange&) = delete;
  ~OwnFolderChange() = default;
  // `removed` is gone from the folder and `added` is in it; either may be null.
  void Done(const char* removed, const char* added);

 private:
  int dirFd_;
  int listing_ = -1;  // the names in step before the change, or -1
};

// Lets go of every kept list of names (the pinned folders were let go).
void ForgetFolderNames();

// Flushes the entries of the folder that holds the location. Some file
// systems cannot flush a folder at all; only an I/O error counts as a
// failure (false, errno EIO).
bool SyncFolderOf(const HostLocation& at);

// FSALLOCATE for a file system of `blocks` blocks of blockSize bytes, of which
// blocksAvailable are free to the user.
void FillAllocation(unsigned long long blockSize, unsigned long long blocks,
                    unsigned long long blocksAvailable, FSALLOCATE* info);
