// The standard-library file operations that the utility and the patch engine
// use, taking OS/2 paths. No code outside platform/ hands an OS/2 path to the
// host C library directly.
//
// A path without a drive letter passes through with `\` turned into `/`, so
// tools work with ordinary host file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/os2.h"

// fopen() with an OS/2 path. Only a regular file is opened: a folder fails
// with EISDIR, a pipe, device or socket with EINVAL, before anything is read
// (nothing blocks). A stream that writes is never opened through a symbolic
// link at the path's last component: such a link fails with ELOOP and nothing
// is written. Mode 'w' always creates a new file: a file of that name is
// removed first (one the caller may not write fails with EACCES), so that
// whatever else that file was is left alone. A file that is written in place
// (modes 'a' and 'r+') must have a single name: a hard link fails with
// EMLINK. Reading follows links.
// A mode without 'b' opens a text stream: writing
// "\n" puts CR LF into the file, as the original system's C library does;
// reading returns the bytes as stored (no caller reads text). Binary streams
// are untouched. Positions (ftell, fseek) count the file's bytes. Returns
// nullptr and sets errno on failure (ENODEV for an unmapped drive,
// ENAMETOOLONG for a path over the limit, EINVAL for a bad name or mode).
FILE* PlatformOpenFile(const char* os2Path, const char* mode);

// 0 when nothing exists at the path, else 1: a path that cannot be examined
// (an I/O error, no permission to look) counts as present.
int PlatformPathExists(const char* os2Path);

// Sets the last-access and last-modification times (seconds since
// 1970-01-01 UTC) of a regular file. A symbolic link is refused, never
// followed, and so is a file of more than one name. Returns 0 on
// success, -1 on failure.
int PlatformSetFileTimes(const char* os2Path, uint32_t accessTime, uint32_t writeTime);

// Reads the last-access and last-modification times (seconds since
// 1970-01-01 UTC, clamped to 32 bits). Returns 0 on success, -1 on failure.
int PlatformGetFileTimes(const char* os2Path, uint32_t* accessTime, uint32_t* writeTime);

// 1 when both paths exist and name the same file (device and inode), else 0.
int PlatformSameFile(const char* os2PathA, const char* os2PathB);

// 1 when the path itself names a regular file: not a folder, device or other
// object, nor a symbolic link (whatever it points to); else 0.
int PlatformIsRegularFile(const char* os2Path);

// 1 when the path, a symbolic link at it followed, names a regular file: one
// that can be read to its end without blocking; else 0.
int PlatformIsFileToRead(const char* os2Path);

// Turns an OS/2 path into the host path it names, resolving each component
// without regard to case (an exact name wins, else a unique case-insensitive
// match; a component that does not exist keeps the case it is given).
// Returns NO_ERROR, ERROR_INVALID_DRIVE for an unmapped drive,
// ERROR_FILENAME_EXCED_RANGE for a path over CCH_MAXPATH - 1 characters or a
// host path that does not fit hostCap.
APIRET Os2PathToHost(const char* os2Path, char* hostPath, size_t hostCap);

// Turns an absolute host path back into drive form through the drive mapping
// (the longest mapped folder that holds it wins; Z: for "/" otherwise).
APIRET HostPathToOs2(const char* hostPath, char* os2Path, size_t os2Cap);

// Removes what atomic copies (DosCopy, DosReplaceModule) to os2Target left
// behind when a kill or a crash cut them off: regular files in the target's
// folder named "." + the target's name + "." + six letters or digits, the
// name compared without regard to case. The target must lie below os2Base;
// no link below os2Base is followed on the way to its folder, and a link is
// never removed. Returns how many were removed.
int PlatformRemoveCopyLeftovers(const char* os2Base, const char* os2Target);

// The same for count targets at once: each folder that holds some of them
// (by the text of their paths up to the last separator) is looked up and
// read once. Returns how many were removed.
int PlatformRemoveCopyLeftoversOf(const char* os2Base, const char* const* os2Targets, size_t count);

// 1 when the path's last component is a symbolic link, else 0.
int PlatformIsSymbolicLink(const char* os2Path);

// Makes the file's bytes durable (fsync), not yet its name. A symbolic link
// is not followed. Returns 0 on success, -1 with errno set.
int PlatformFlushFileData(const char* os2Path);

// Starts writing the file's bytes out to its device without waiting, so
// that a later PlatformFlushFileData finds them written. Only a hint: a
// symbolic link is not followed, and nothing is reported; the flush that
// follows reports what failed.
void PlatformStartWriteBack(const char* os2Path);

// Makes the names in the folder that holds the path durable (fsync of the
// folder): those created, renamed or removed there so far. The path's last
// component need not exist. Some file systems cannot flush a folder at all;
// only an I/O error counts. Returns 0 on success, -1 with errno set.
int PlatformFlushFolderOf(const char* os2Path);

// How much of a copy (DosCopy, DosReplaceModule, and the copy that makes a
// file of several names a file of its own) is durable when it returns. A
// caller that defers a flush makes the copy durable itself, with the two
// calls above, before anything depends on it.
enum CopyDurability {
  COPY_DURABLE,          // the file flushed before its rename, its folder after (the default)
  COPY_FOLDER_DEFERRED,  // the file flushed before its rename; its folder is the caller's to flush
  COPY_NOT_FLUSHED,      // neither: the copy's bytes and name are the caller's to flush
};

// Sets how the copies from now on are flushed; returns the setting before.
CopyDurability PlatformSetCopyDurability(CopyDurability durability);

// A setting of PlatformSetCopyDurability for as long as the object lives.
class CopyDurabilityScope {
 public:
  explicit CopyDurabilityScope(CopyDurability durability)
      : previous_(PlatformSetCopyDurability(durability)) {}
  CopyDurabilityScope(const CopyDurabilityScope&) = delete;
  CopyDurabilityScope& operator=(const CopyDurabilityScope&) = delete;
  ~CopyDurabilityScope() { PlatformSetCopyDurability(previous_); }

 private:
  CopyDurability previous_;
};

// What PlatformPinFolder found.
enum PinResult {
  PIN_OK,       // pinned
  PIN_ABSENT,   // nothing (or no folder) there: not pinned, nothing to refuse
  PIN_LINK,     // a symbolic link
  PIN_FOREIGN,  // another user's, or one that others may write into
  PIN_FAILED,   // could not be opened or examined
};

// Opens the folder once, without following a link at its last component,
// and checks its owner on the open folder: the running user or root. A work
// folder (workFolder nonzero) must also be closed to others' writing: a
// folder of the running user's own loses group and other write permission,
// any other is refused. From then on every call on a path inside it goes
// through the open folder, and the folders below it are entered from it
// without following a link: a name swapped for a link later changes nothing.
// A path inside is recognised by the pinned path's own text (components as
// written) or by its host path. Pinning the same folder again renews it.
PinResult PlatformPinFolder(const char* os2Path, int workFolder);

// Closes every pinned folder; paths are looked up by name again.
void PlatformUnpinFolders(void);

// 1 when the stream is a terminal (progress output goes only there), else 0.
int PlatformIsTerminal(FILE* stream);

// The allocation record (as DosQueryFSInfo fills it) of the file system that
// holds the path itself, wherever it is mapped; for paths without a drive
// letter, whose drive is no single host folder. Returns NO_ERROR or the
// error of the mapping or of the query.
APIRET PlatformQueryPathAllocation(const char* os2Path, FSALLOCATE* info);
