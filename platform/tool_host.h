// Host services that only the command-line tools (zpf, mendra-pack) need:
// what a path is, temporaries that an interrupt removes, running a program,
// and walking, copying and removing folders. They take host paths as given;
// the utility itself never calls them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class PathKind { Missing, Regular, Folder, Other };

// What lies at the path, links followed; *size is the size of a regular file
// (0 otherwise). Missing also stands for a path that cannot be examined.
PathKind PlatformPathKind(const char* hostPath, uint64_t* size = nullptr);

// True when something is at the path as written: a link there counts
// itself, whether or not it leads anywhere.
bool PlatformPathIsThere(const char* hostPath);

// True when both paths name one existing file, links followed.
bool PlatformIsSameFile(const std::string& hostPathA, const std::string& hostPathB);

// SIGINT, SIGTERM, SIGHUP and SIGPIPE end the program PlatformRunProgram is
// waiting for (SIGKILL: it may be writing into a guarded folder), then remove
// every path registered here (a folder with all it holds), the latest first,
// then end the process as the signal would. A handler is installed at the first registration. False when all
// slots are taken or the path is too long: the path is then not guarded.
bool PlatformRemoveOnInterrupt(const std::string& hostPath);
// Ends the guard of a path (it was renamed into place or removed).
void PlatformKeepOnInterrupt(const std::string& hostPath);

// Runs the program argv[0] with its arguments in workFolder, with the current
// environment plus `environment` ("NAME=value", replacing a variable of that
// name), standard input from /dev/null and standard output and error into
// outputPath. Returns its exit status; 128 + N when signal N ended it; -1 when
// it could not be started.
int PlatformRunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const std::string& workFolder, const std::string& outputPath);

// Renames a file over another in one step (same file system). False, with
// *error set, on failure.
bool PlatformReplaceFile(const std::string& from, const std::string& to, std::string* error);

// Puts a finished temporary in place in one step. With `replace` false an
// existing `to` is kept and the call fails ("File exists"), even when the
// file appears after any earlier look.
bool PlatformPlaceFile(const std::string& from, const std::string& to, bool replace, std::string* error);

// Creates a new, empty file beside `target` named target + infix + eight
// random letters or digits, exclusively: a name that exists already (a file,
// a symbolic or a hard link planted there) is never opened, another name is
// drawn. The file is guarded against interrupts from the moment it exists
// (PlatformRemoveOnInterrupt). `mode` 0 gives rw-rw-rw- less the umask, any
// other the exact permission bits. Returns a stream open for reading and
// writing with *path set, or nullptr with *error set.
FILE* PlatformCreateTemporary(const std::string& target, const char* infix, unsigned mode, std::string* path,
                              std::string* error);

// Sets the access and modification times (seconds since 1970-01-01 UTC) of
// an open file: the file itself, whatever its name meanwhile points to.
bool PlatformSetStreamTimes(FILE* stream, uint32_t accessTime, uint32_t writeTime);

// Makes an open file's bytes durable. False with *error set.
bool PlatformFlushStream(FILE* stream, std::string* error);

// Creates a new file exclusively, never through a link, for writing. nullptr
// with *error set when anything is at the path already or it cannot be made.
FILE* PlatformCreateNewFile(const std::string& hostPath, std::string* error);

// Opens a regular file for reading. A folder, a FIFO, a device or anything
// else that is not a regular file is refused before a byte is read and
// without waiting on it (a FIFO with no writer). nullptr with *error set
// ("Is a directory", "Not a regular file", or the system's reason). The
// stream's descriptor stays non-blocking, which a regular file ignores.
FILE* PlatformOpenRegularFile(const std::string& hostPath, std::string* error);

// The path made absolute against the current folder (not resolved further).
std::string PlatformAbsolutePath(const std::string& hostPath);

// Creates a folder (its parent must exist). False, with *error set.
bool PlatformMakeFolder(const std::string& hostPath, std::string* error);

// Gives a file the permissions of an executable: rwxr-xr-x.
bool PlatformMakeExecutable(const std::string& hostPath, std::string* error);

// Creates a fresh folder below $TMPDIR (or /tmp) whose name begins with
// prefix. False, with *error set, on failure.
bool PlatformMakeTempFolder(const char* prefix, std::string* path, std::string* error);

struct FolderEntry {
  std::string name;
  PathKind kind;
};

// The entries of a folder (no "." or ".."), in no set order.
bool PlatformListFolder(const std::string& hostPath, std::vector<FolderEntry>* entries, std::string* error);

// Copies a folder with all it holds, keeping permission bits.
bool PlatformCopyTree(const std::string& from, const std::string& to, std::string* error);

// Removes a file or a folder with all it holds; true when nothing is left.
bool PlatformRemoveTree(const std::string& hostPath);
