// Fault-injection shim, loaded with LD_PRELOAD into a test run of the utility.
// A test artefact only: it is never linked into the product.
//
// It counts the file operations the process makes through the C library and
// makes one of them fail:
//   MENDRA_FAULT_AT=n        fail the n-th operation (counting from 1); 0 or unset: none
//   MENDRA_FAULT_ERRNO=name  ENOSPC, EIO (default), EACCES or EROFS
//   MENDRA_FAULT_STICKY=1    fail every operation from the n-th on (a device gone bad)
//   MENDRA_FAULT_KILL_AT=n   SIGKILL the process just before the n-th operation
//   MENDRA_FAULT_CALL=name   with MENDRA_FAULT_AT: count only calls of this name ("stat")
//   MENDRA_FAULT_PATH=text   with MENDRA_FAULT_AT: count only operations whose argument holds text
//                            (a stdio stream: the path of its file)
//   MENDRA_FAULT_REPORT=path at exit, write the count and the failed operation there
//   MENDRA_FAULT_TRACE=path  append one line per operation (number, call, argument)
//   MENDRA_FAULT_SWAP_AT=n   just before the n-th operation, exchange the names
//   MENDRA_FAULT_SWAP_A=path   MENDRA_FAULT_SWAP_A and MENDRA_FAULT_SWAP_B in one step
//   MENDRA_FAULT_SWAP_B=path   (a folder and a link, as a hostile user would)
//
// What counts as one operation: each call on a path (open, rename, mkdir,
// stat, ...), each call on a file descriptor above 2, and each stdio call on a
// stream other than stdin/stdout/stderr that reaches the kernel. Reads and
// writes that stdio serves from its buffer do not count, so a byte-by-byte
// checksum loop costs one operation per buffer refill, as it does the disk.
// A failed stdio call marks its stream with the error flag, as a real one
// would; a failed flush or close throws the buffered data away (lost write).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One record of settings and counters shared by every hook; Initialise fills the settings on the
// first operation. The texts live in fixed arrays, so a setting longer than its array is cut short
// by CopyText.
struct ShimState {
  // Set by the first Initialise call, so the environment is read once and later changes to it have
  // no effect.
  bool ready = false;
  // Counts each operation that reaches Inject, whether or not it passes the filters; it numbers
  // the trace lines and is what the kill and swap triggers compare against.
  uint64_t count = 0;
  // Compared with matched, not with count, so it counts only operations that pass the call and
  // path filters; 0 means no operation fails.
  uint64_t faultAt = 0;
  uint64_t killAt = 0;
  bool sticky = false;
  // Stays EIO when the errno variable is unset or names none of the four accepted values.
  int faultErrno = EIO;
  // Failures actually made; with sticky on, this can exceed one, and the report prints it.
  uint64_t injected = 0;
  uint64_t matched = 0;  // operations that pass the call and path filters
  // Matched whole with strcmp, so a filter of "stat" does not catch "lstat" or "fstatat"; empty
  // lets every call name through.
  char call[32] = {};
  // Matched as a substring of the operation's argument; empty lets every argument through.
  char path[256] = {};
  // The "call argument" text of the first failure only; later failures leave it alone.
  char firstInjected[320] = {};
  char reportPath[512] = {};
  // -1 means tracing is off, which is also the result when the trace file cannot be opened.
  int traceFd = -1;
  // Compared with count, like killAt, so the filters do not move the moment of the exchange.
  uint64_t swapAt = 0;
  char swapA[512] = {};
  char swapB[512] = {};
};

// The single instance read and updated by every hook in the process.
ShimState shim;

// The next definition of a symbol after this library, looked up once.
template <typename F>
F Next(F* cache, const char* name) {
  // RTLD_NEXT finds the next definition of the name after this library in lookup order. The result
  // is kept in the caller's pointer, so dlsym runs once per call name.
  if (*cache == nullptr) *cache = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return *cache;
}
// REAL(open) becomes Next(&real_open, "open"), so each hook needs a pointer named real_<name> of
// the right type, declared by NEXT_FN or by the three declarations below.
#define REAL(name) Next(&real_##name, #name)

using WriteFn = ssize_t (*)(int, const void*, size_t);
using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);
// Declared here rather than with NEXT_FN because Initialise, WriteAll and Reporter call the real
// open, write and close inside this namespace.
WriteFn real_write;
OpenFn real_open;
CloseFn real_close;

// An unset variable gives 0, which every caller treats as off; strtoull stops at the first
// non-digit, so "3x" gives 3 and "x" gives 0.
uint64_t EnvNumber(const char* name) {
  const char* text = getenv(name);
  return text == nullptr ? 0 : strtoull(text, nullptr, 10);
}

// Unset or unknown names fall back to EIO.
int ErrnoByName(const char* name) {
  struct Row {
    const char* name;
    int value;
  };
  static const Row rows[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EACCES", EACCES}, {"EROFS", EROFS}};
  if (name == nullptr) return EIO;
  for (const Row& row : rows) {
    if (strcmp(row.name, name) == 0) return row.value;
  }
  return EIO;
}

// A null text becomes an empty one; snprintf stops at cap - 1 bytes plus the terminator, so a
// 40-character call name keeps 31 characters in call[32].
void CopyText(char* target, size_t cap, const char* text) {
  snprintf(target, cap, "%s", text == nullptr ? "" : text);
}

// Runs at the start of each Inject and InjectStream call; the ready flag makes every call after
// the first return at once.
void Initialise() {
  if (shim.ready) return;
  shim.ready = true;
  shim.faultAt = EnvNumber("MENDRA_FAULT_AT");
  shim.killAt = EnvNumber("MENDRA_FAULT_KILL_AT");
  shim.sticky = EnvNumber("MENDRA_FAULT_STICKY") != 0;
  shim.faultErrno = ErrnoByName(getenv("MENDRA_FAULT_ERRNO"));
  CopyText(shim.reportPath, sizeof shim.reportPath, getenv("MENDRA_FAULT_REPORT"));
  CopyText(shim.call, sizeof shim.call, getenv("MENDRA_FAULT_CALL"));
  CopyText(shim.path, sizeof shim.path, getenv("MENDRA_FAULT_PATH"));
  shim.swapAt = EnvNumber("MENDRA_FAULT_SWAP_AT");
  CopyText(shim.swapA, sizeof shim.swapA, getenv("MENDRA_FAULT_SWAP_A"));
  CopyText(shim.swapB, sizeof shim.swapB, getenv("MENDRA_FAULT_SWAP_B"));
  const char* trace = getenv("MENDRA_FAULT_TRACE");
  if (trace != nullptr && trace[0] != '\0') {
    // The real open is used, so opening the trace file is neither counted nor failed; O_APPEND
    // adds to an existing file and O_CLOEXEC keeps it out of programs started with exec.
    shim.traceFd = REAL(open)(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

// Loops over partial writes and gives up on an error or a zero-byte write, so it cannot spin. It
// uses the real write, so trace and report output is never counted, even though the descriptor is
// above 2.
void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t done = REAL(write)(fd, text, length);
    if (done <= 0) return;
    text += done;
    length -= static_cast<size_t>(done);
  }
}

// Counts one operation; true when it is to fail (errno is then set).
bool Inject(const char* call, const char* argument) {
  // Tracing, getenv and snprintf may change errno; an operation that is let through must reach its
  // real call with the caller's errno untouched.
  int savedErrno = errno;
  Initialise();
  // The count rises before the kill and swap checks, so with the kill setting at 5 the process
  // dies before the fifth operation's real call runs.
  ++shim.count;
  if (shim.traceFd >= 0) {
    char line[400];
    // snprintf returns the length of the whole text even when it was cut to fit line.
    int length = snprintf(line, sizeof line, "%llu %s %s\n", static_cast<unsigned long long>(shim.count),
                          call, argument == nullptr ? "" : argument);
    // The clamp keeps the write inside line. Example: a 500-character argument gives length > 400,
    // so 399 bytes are written and the newline is lost.
    if (length > 0)
      WriteAll(shim.traceFd, line, static_cast<size_t>(length) < sizeof line ? length : sizeof line - 1);
  }
  // SIGKILL cannot be caught, so no destructor runs and Reporter writes no report for such a run.
  if (shim.killAt != 0 && shim.count == shim.killAt) kill(getpid(), SIGKILL);
  // Straight to the kernel: the exchange is not one of the process's own.
  if (shim.swapAt != 0 && shim.count == shim.swapAt) {
    (void)syscall(SYS_renameat2, AT_FDCWD, shim.swapA, AT_FDCWD, shim.swapB, RENAME_EXCHANGE);
  }
  // Both filters must pass. A null argument passes only when no path filter is set.
  bool matches = (shim.call[0] == '\0' || strcmp(shim.call, call) == 0) &&
                 (shim.path[0] == '\0' || (argument != nullptr && strstr(argument, shim.path) != nullptr));
  // With the call filter "stat" and the fault index 2, the second stat fails however many other
  // calls run between the two stats.
  if (matches) ++shim.matched;
  // Worked case: fault index 3, sticky on. Matched operations 1 and 2 pass, and 3, 4, 5 and on
  // fail. With sticky off, only operation 3 fails.
  bool fail = shim.faultAt != 0 && matches &&
              (shim.matched == shim.faultAt || (shim.sticky && shim.matched > shim.faultAt));
  if (!fail) {
    errno = savedErrno;
    return false;
  }
  // The post-increment is zero only on the first failure, so firstInjected keeps the earliest one
  // while injected counts them all.
  if (shim.injected++ == 0) {
    snprintf(shim.firstInjected, sizeof shim.firstInjected, "%s %s", call,
             argument == nullptr ? "" : argument);
  }
  // The hook then returns its failure value without making the real call, so the operation has no
  // effect on the disk.
  errno = shim.faultErrno;
  return true;
}

// The argument of a call relative to an open folder, shown as a whole path
// (the folder's path, then the name), so that a trace or a path filter sees
// the same text as for the plain call.
const char* AtPath(int dirfd, const char* path, char* buffer, size_t cap) {
  // Null, absolute paths and paths relative to the working folder are shown unchanged; only a
  // relative name under an open folder descriptor is rebuilt.
  if (path == nullptr || path[0] == '/' || dirfd == AT_FDCWD) return path;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  // readlink does not add a terminator and never writes more than cap - 1 bytes. When the link
  // cannot be read, the bare name is shown instead.
  ssize_t length = readlink(link, buffer, cap - 1);
  if (length < 0) return path;
  // Example: descriptor 5 opened on /tmp/w with name "x" gives "/tmp/w/x". A folder path that
  // fills the buffer leaves the name cut or missing.
  snprintf(buffer + length, cap - static_cast<size_t>(length), "/%s", path);
  return buffer;
}

// Leaves out descriptors 0, 1 and 2, so console output neither fails nor shifts the numbering.
bool Counted(int fd) { return fd > 2; }

// Gives "fd 7" for descriptor 7. A path filter therefore matches a descriptor operation only if
// its text occurs in such a string.
char* FdText(int fd, char* buffer, size_t cap) {
  snprintf(buffer, cap, "fd %d", fd);
  return buffer;
}

// A null stream is not counted and goes straight to the real function; the standard streams are
// recognised by their descriptors 0 to 2.
bool CountedStream(FILE* stream) {
  if (stream == nullptr) return false;
  int fd = fileno(stream);
  return fd > 2;
}

// A stream's operations are "stream" in the trace; with a path filter they
// also carry the file's path, so that one file's stream can be failed.
bool InjectStream(const char* call, FILE* stream) {
  Initialise();
  // Without a path filter, the argument is the plain word "stream" and the readlink is skipped.
  if (shim.path[0] == '\0') return Inject(call, "stream");
  const int savedErrno = errno;
  char link[64], argument[600] = "stream ";
  snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
  // The path is written after the 7 characters of "stream "; one byte is kept for the terminator.
  // On failure, length is -1 and the argument stays "stream ".
  ssize_t length = readlink(link, argument + 7, sizeof argument - 8);
  argument[7 + (length > 0 ? length : 0)] = '\0';
  // readlink may have set errno; it is restored before Inject saves the caller's value.
  errno = savedErrno;
  return Inject(call, argument);
}

// Sets the C library's own error flag on the stream, so ferror() then reports the injected
// failure.
void MarkError(FILE* stream) { stream->_flags |= _IO_ERR_SEEN; }

// stdio reaches the kernel when the request is more than its buffer holds.
bool ReadNeedsKernel(FILE* stream, size_t wanted) {
  return stream->_IO_read_ptr == nullptr ||
         static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr) < wanted;
}
// Measures the room from the write pointer to the buffer's end; with <=, a request that exactly
// fills the buffer also counts. The probe's fwrite of 3 * BUFSIZ bytes on a fresh stream finds a
// null write pointer and counts.
bool WriteNeedsKernel(FILE* stream, size_t wanted) {
  return stream->_IO_write_ptr == nullptr ||
         static_cast<size_t>(stream->_IO_buf_end - stream->_IO_write_ptr) <= wanted;
}

// The destructor of this global object runs at normal process exit and writes three lines. A
// SIGKILL ends the process without running it.
struct Reporter {
  ~Reporter() {
    if (shim.reportPath[0] == '\0') return;
    // O_TRUNC replaces the report of any earlier run. The real open and close keep the report out
    // of the count it prints.
    int fd = REAL(open)(shim.reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[600];
    // Example: "operations 12", "injected 1", "failed open /tmp/t/a". The failed line is left
    // empty when nothing was injected.
    int length = snprintf(text, sizeof text, "operations %llu\ninjected %llu\nfailed %s\n",
                          static_cast<unsigned long long>(shim.count),
                          static_cast<unsigned long long>(shim.injected), shim.firstInjected);
    if (length > 0) WriteAll(fd, text, static_cast<size_t>(length) < sizeof text ? length : sizeof text - 1);
    REAL(close)(fd);
  }
};
// The object whose destruction writes the report.
Reporter reporter;

}  // namespace

// Declares the pointer to the next definition of a call and its type.
#define NEXT_FN(ret, name, ...)           \
  using name##_fn = ret (*)(__VA_ARGS__); \
  static name##_fn real_##name

extern "C" {

// ---- Opening --------------------------------------------------------------

static mode_t OpenMode(int flags, va_list args) {
  // The mode argument exists only with O_CREAT or O_TMPFILE, and va_arg must not read it
  // otherwise, so 0 is passed on. It is read as int because a mode_t passed through "..." is
  // promoted to int.
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// The mode is taken before Inject, so the real call receives it unchanged. An injected failure
// returns -1 and creates no file.
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = OpenMode(flags, args);
  va_end(args);
  if (Inject("open", path)) return -1;
  return REAL(open)(path, flags, mode);
}

// NEXT_FN gives the type open64_fn and the pointer real_open64 that REAL(open64) fills on first
// use.
NEXT_FN(int, open64, const char*, int, ...);
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = OpenMode(flags, args);
  va_end(args);
  if (Inject("open64", path)) return -1;
  return REAL(open64)(path, flags, mode);
}

NEXT_FN(int, openat, int, const char*, int, ...);
int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = OpenMode(flags, args);
  va_end(args);
  // Room for a folder path and the appended name; AtPath returns either this buffer or the path it
  // was given.
  char shown[PATH_MAX + 64];
  // Only the trace and the filter see the rebuilt path; the real call gets the original descriptor
  // and name.
  if (Inject("openat", AtPath(dirfd, path, shown, sizeof shown))) return -1;
  return REAL(openat)(dirfd, path, flags, mode);
}

NEXT_FN(int, openat64, int, const char*, int, ...);
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = OpenMode(flags, args);
  va_end(args);
  char shown[PATH_MAX + 64];
  if (Inject("openat64", AtPath(dirfd, path, shown, sizeof shown))) return -1;
  return REAL(openat64)(dirfd, path, flags, mode);
}

NEXT_FN(int, creat, const char*, mode_t);
int creat(const char* path, mode_t mode) {
  if (Inject("creat", path)) return -1;
  return REAL(creat)(path, mode);
}

NEXT_FN(int, creat64, const char*, mode_t);
int creat64(const char* path, mode_t mode) {
  if (Inject("creat64", path)) return -1;
  return REAL(creat64)(path, mode);
}

// Temporary files: the C library opens them without going through open().
NEXT_FN(int, mkstemp, char*);
// The argument is the template before its X characters are replaced, so a path filter can match
// the folder part but not the final name. An injected failure leaves the template as it was.
int mkstemp(char* pattern) {
  if (Inject("mkstemp", pattern)) return -1;
  return REAL(mkstemp)(pattern);
}

NEXT_FN(int, mkstemp64, char*);
int mkstemp64(char* pattern) {
  // Counted under the name "mkstemp", so one call filter catches both mkstemp and mkstemp64.
  if (Inject("mkstemp", pattern)) return -1;
  return REAL(mkstemp64)(pattern);
}

NEXT_FN(int, mkostemp, char*, int);
int mkostemp(char* pattern, int flags) {
  if (Inject("mkostemp", pattern)) return -1;
  return REAL(mkostemp)(pattern, flags);
}

NEXT_FN(FILE*, fopen, const char*, const char*);
// A failure here returns null before any stream exists; reads and writes on a stream that did open
// are counted separately, through InjectStream.
FILE* fopen(const char* path, const char* mode) {
  if (Inject("fopen", path)) return nullptr;
  return REAL(fopen)(path, mode);
}

NEXT_FN(FILE*, fopen64, const char*, const char*);
FILE* fopen64(const char* path, const char* mode) {
  if (Inject("fopen64", path)) return nullptr;
  return REAL(fopen64)(path, mode);
}

NEXT_FN(FILE*, freopen, const char*, const char*, FILE*);
FILE* freopen(const char* path, const char* mode, FILE* stream) {
  // Reopening one of the standard streams, or a null stream, is not counted, so redirecting stdout
  // to a file never fails here.
  if (CountedStream(stream) && Inject("freopen", path)) return nullptr;
  return REAL(freopen)(path, mode, stream);
}

NEXT_FN(DIR*, opendir, const char*);
DIR* opendir(const char* path) {
  if (Inject("opendir", path)) return nullptr;
  return REAL(opendir)(path);
}

// ---- File descriptors ------------------------------------------------------

NEXT_FN(ssize_t, read, int, void*, size_t);
// The trace shows the descriptor as "fd N", since a read carries no path.
ssize_t read(int fd, void* buffer, size_t count) {
  char text[32];
  if (Counted(fd) && Inject("read", FdText(fd, text, sizeof text))) return -1;
  return REAL(read)(fd, buffer, count);
}

NEXT_FN(ssize_t, pread64, int, void*, size_t, off_t);
ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  char text[32];
  // Both pread64 and pread are counted as "pread", so one call filter covers both.
  if (Counted(fd) && Inject("pread", FdText(fd, text, sizeof text))) return -1;
  return REAL(pread64)(fd, buffer, count, offset);
}

NEXT_FN(ssize_t, pread, int, void*, size_t, off_t);
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  char text[32];
  if (Counted(fd) && Inject("pread", FdText(fd, text, sizeof text))) return -1;
  return REAL(pread)(fd, buffer, count, offset);
}

NEXT_FN(ssize_t, readv, int, const struct iovec*, int);
ssize_t readv(int fd, const struct iovec* vector, int count) {
  char text[32];
  if (Counted(fd) && Inject("readv", FdText(fd, text, sizeof text))) return -1;
  return REAL(readv)(fd, vector, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  char text[32];
  // WriteAll and Reporter use REAL(write) to get around this hook.
  if (Counted(fd) && Inject("write", FdText(fd, text, sizeof text))) return -1;
  return REAL(write)(fd, buffer, count);
}

NEXT_FN(ssize_t, pwrite64, int, const void*, size_t, off_t);
ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  char text[32];
  if (Counted(fd) && Inject("pwrite", FdText(fd, text, sizeof text))) return -1;
  return REAL(pwrite64)(fd, buffer, count, offset);
}

NEXT_FN(ssize_t, pwrite, int, const void*, size_t, off_t);
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  char text[32];
  if (Counted(fd) && Inject("pwrite", FdText(fd, text, sizeof text))) return -1;
  return REAL(pwrite)(fd, buffer, count, offset);
}

NEXT_FN(ssize_t, writev, int, const struct iovec*, int);
ssize_t writev(int fd, const struct iovec* vector, int count) {
  char text[32];
  if (Counted(fd) && Inject("writev", FdText(fd, text, sizeof text))) return -1;
  return REAL(writev)(fd, vector, count);
}

NEXT_FN(ssize_t, copy_file_range, int, off64_t*, int, off64_t*, size_t, unsigned int);
ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t length,
                        unsigned int flags) {
  char text[32];
  // Counted whatever the descriptor numbers are, and shown by the destination descriptor, not the
  // source.
  if (Inject("copy_file_range", FdText(out, text, sizeof text))) return -1;
  return REAL(copy_file_range)(in, inOffset, out, outOffset, length, flags);
}

NEXT_FN(ssize_t, sendfile, int, int, off_t*, size_t);
ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
  char text[32];
  // As with copy_file_range, the operation is shown by its output descriptor.
  if (Inject("sendfile", FdText(out, text, sizeof text))) return -1;
  return REAL(sendfile)(out, in, offset, count);
}

NEXT_FN(ssize_t, sendfile64, int, int, off64_t*, size_t);
ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) {
  char text[32];
  if (Inject("sendfile", FdText(out, text, sizeof text))) return -1;
  return REAL(sendfile64)(out, in, offset, count);
}

NEXT_FN(int, fsync, int);
int fsync(int fd) {
  char text[32];
  // Counted for any descriptor, unlike read and write.
  if (Inject("fsync", FdText(fd, text, sizeof text))) return -1;
  return REAL(fsync)(fd);
}

NEXT_FN(int, fdatasync, int);
int fdatasync(int fd) {
  char text[32];
  if (Inject("fdatasync", FdText(fd, text, sizeof text))) return -1;
  return REAL(fdatasync)(fd);
}

// The descriptor is released even when the close reports a failure, as on Linux.
int close(int fd) {
  char text[32];
  // The real close still runs after an injected failure. errno is saved because that close may
  // overwrite it, and it is put back before returning.
  if (Counted(fd) && Inject("close", FdText(fd, text, sizeof text))) {
    int injected = errno;
    REAL(close)(fd);
    errno = injected;
    return -1;
  }
  return REAL(close)(fd);
}

NEXT_FN(int, ftruncate, int, off_t);
int ftruncate(int fd, off_t length) {
  char text[32];
  // ftruncate and ftruncate64 share the name "ftruncate" for the call filter.
  if (Inject("ftruncate", FdText(fd, text, sizeof text))) return -1;
  return REAL(ftruncate)(fd, length);
}

NEXT_FN(int, ftruncate64, int, off64_t);
int ftruncate64(int fd, off64_t length) {
  char text[32];
  if (Inject("ftruncate", FdText(fd, text, sizeof text))) return -1;
  return REAL(ftruncate64)(fd, length);
}

NEXT_FN(int, fallocate, int, int, off_t, off_t);
int fallocate(int fd, int mode, off_t offset, off_t length) {
  char text[32];
  if (Inject("fallocate", FdText(fd, text, sizeof text))) return -1;
  return REAL(fallocate)(fd, mode, offset, length);
}

NEXT_FN(int, posix_fallocate, int, off_t, off_t);
int posix_fallocate(int fd, off_t offset, off_t length) {
  char text[32];
  // posix_fallocate reports failure by returning the error number rather than -1, so the injected
  // errno is returned; errno also stays set by Inject.
  if (Inject("posix_fallocate", FdText(fd, text, sizeof text))) return errno;
  return REAL(posix_fallocate)(fd, offset, length);
}

NEXT_FN(int, fstat, int, struct stat*);
int fstat(int fd, struct stat* status) {
  char text[32];
  // Only descriptors above 2 are counted, so checking the standard streams never fails.
  if (Counted(fd) && Inject("fstat", FdText(fd, text, sizeof text))) return -1;
  return REAL(fstat)(fd, status);
}

NEXT_FN(int, futimens, int, const struct timespec*);
int futimens(int fd, const struct timespec* times) {
  char text[32];
  if (Inject("futimens", FdText(fd, text, sizeof text))) return -1;
  return REAL(futimens)(fd, times);
}

NEXT_FN(int, fchmod, int, mode_t);
int fchmod(int fd, mode_t mode) {
  char text[32];
  if (Inject("fchmod", FdText(fd, text, sizeof text))) return -1;
  return REAL(fchmod)(fd, mode);
}

NEXT_FN(int, fsetxattr, int, const char*, const void*, size_t, int);
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  char text[32];
  if (Inject("fsetxattr", FdText(fd, text, sizeof text))) return -1;
  return REAL(fsetxattr)(fd, name, value, size, flags);
}

NEXT_FN(ssize_t, fgetxattr, int, const char*, void*, size_t);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  char text[32];
  if (Inject("fgetxattr", FdText(fd, text, sizeof text))) return -1;
  return REAL(fgetxattr)(fd, name, value, size);
}

// ---- Paths -----------------------------------------------------------------

NEXT_FN(int, rename, const char*, const char*);
int rename(const char* from, const char* to) {
  // Shown by the destination path, so in the probe the rename of a to b appears as ".../b" and a
  // path filter on "/a" does not catch it.
  if (Inject("rename", to)) return -1;
  return REAL(rename)(from, to);
}

NEXT_FN(int, renameat, int, const char*, int, const char*);
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  char shown[PATH_MAX + 64];
  // The destination is rebuilt into a whole path, so the filter sees the same text as for rename.
  if (Inject("renameat", AtPath(toDir, to, shown, sizeof shown))) return -1;
  return REAL(renameat)(fromDir, from, toDir, to);
}

NEXT_FN(int, renameat2, int, const char*, int, const char*, unsigned int);
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  char shown[PATH_MAX + 64];
  if (Inject("renameat2", AtPath(toDir, to, shown, sizeof shown))) return -1;
  return REAL(renameat2)(fromDir, from, toDir, to, flags);
}

NEXT_FN(int, link, const char*, const char*);
int link(const char* from, const char* to) {
  // Like rename, a link is shown by its new name.
  if (Inject("link", to)) return -1;
  return REAL(link)(from, to);
}

NEXT_FN(int, linkat, int, const char*, int, const char*, int);
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  char shown[PATH_MAX + 64];
  if (Inject("linkat", AtPath(toDir, to, shown, sizeof shown))) return -1;
  return REAL(linkat)(fromDir, from, toDir, to, flags);
}

NEXT_FN(int, unlink, const char*);
int unlink(const char* path) {
  if (Inject("unlink", path)) return -1;
  return REAL(unlink)(path);
}

NEXT_FN(int, unlinkat, int, const char*, int);
int unlinkat(int dirfd, const char* path, int flags) {
  char shown[PATH_MAX + 64];
  if (Inject("unlinkat", AtPath(dirfd, path, shown, sizeof shown))) return -1;
  return REAL(unlinkat)(dirfd, path, flags);
}

NEXT_FN(int, remove, const char*);
int remove(const char* path) {
  if (Inject("remove", path)) return -1;
  return REAL(remove)(path);
}

NEXT_FN(int, mkdir, const char*, mode_t);
int mkdir(const char* path, mode_t mode) {
  if (Inject("mkdir", path)) return -1;
  return REAL(mkdir)(path, mode);
}

NEXT_FN(int, mkdirat, int, const char*, mode_t);
int mkdirat(int dirfd, const char* path, mode_t mode) {
  char shown[PATH_MAX + 64];
  if (Inject("mkdirat", AtPath(dirfd, path, shown, sizeof shown))) return -1;
  return REAL(mkdirat)(dirfd, path, mode);
}

NEXT_FN(int, rmdir, const char*);
int rmdir(const char* path) {
  if (Inject("rmdir", path)) return -1;
  return REAL(rmdir)(path);
}

NEXT_FN(int, truncate, const char*, off_t);
int truncate(const char* path, off_t length) {
  if (Inject("truncate", path)) return -1;
  return REAL(truncate)(path, length);
}

NEXT_FN(int, utime, const char*, const struct utimbuf*);
int utime(const char* path, const struct utimbuf* times) {
  if (Inject("utime", path)) return -1;
  return REAL(utime)(path, times);
}

NEXT_FN(int, utimes, const char*, const struct timeval*);
int utimes(const char* path, const struct timeval* times) {
  if (Inject("utimes", path)) return -1;
  return REAL(utimes)(path, times);
}

NEXT_FN(int, utimensat, int, const char*, const struct timespec*, int);
int utimensat(int dirfd, const char* path, const struct timespec* times, int flags) {
  char shown[PATH_MAX + 64];
  if (Inject("utimensat", AtPath(dirfd, path, shown, sizeof shown))) return -1;
  return REAL(utimensat)(dirfd, path, times, flags);
}

NEXT_FN(int, chmod, const char*, mode_t);
int chmod(const char* path, mode_t mode) {
  if (Inject("chmod", path)) return -1;
  return REAL(chmod)(path, mode);
}

NEXT_FN(int, fchmodat, int, const char*, mode_t, int);
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  char shown[PATH_MAX + 64];
  if (Inject("fchmodat", AtPath(dirfd, path, shown, sizeof shown))) return -1;
  return REAL(fchmodat)(dirfd, path, mode, flags);
}

NEXT_FN(int, stat, const char*, struct stat*);
int stat(const char* path, struct stat* status) {
  // The call filter "stat" catches this hook only; lstat and fstatat have names of their own.
  if (Inject("stat", path)) return -1;
  return REAL(stat)(path, status);
}

NEXT_FN(int, lstat, const char*, struct stat*);
int lstat(const char* path, struct stat* status) {
  if (Inject("lstat", path)) return -1;
  return REAL(lstat)(path, status);
}

NEXT_FN(int, fstatat, int, const char*, struct stat*, int);
int fstatat(int dirfd, const char* path, struct stat* status, int flags) {
  char shown[PATH_MAX + 64];
  if (Inject("fstatat", AtPath(dirfd, path, shown, sizeof shown))) return -1;
  return REAL(fstatat)(dirfd, path, status, flags);
}

NEXT_FN(int, access, const char*, int);
int access(const char* path, int mode) {
  if (Inject("access", path)) return -1;
  return REAL(access)(path, mode);
}

NEXT_FN(int, statvfs, const char*, struct statvfs*);
int statvfs(const char* path, struct statvfs* status) {
  if (Inject("statvfs", path)) return -1;
  return REAL(statvfs)(path, status);
}

NEXT_FN(int, setxattr, const char*, const char*, const void*, size_t, int);
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  if (Inject("setxattr", path)) return -1;
  return REAL(setxattr)(path, name, value, size, flags);
}

NEXT_FN(int, lsetxattr, const char*, const char*, const void*, size_t, int);
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  if (Inject("lsetxattr", path)) return -1;
  return REAL(lsetxattr)(path, name, value, size, flags);
}

NEXT_FN(ssize_t, getxattr, const char*, const char*, void*, size_t);
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  if (Inject("getxattr", path)) return -1;
  return REAL(getxattr)(path, name, value, size);
}

NEXT_FN(ssize_t, lgetxattr, const char*, const char*, void*, size_t);
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  if (Inject("lgetxattr", path)) return -1;
  return REAL(lgetxattr)(path, name, value, size);
}

// ---- Streams ---------------------------------------------------------------

NEXT_FN(size_t, fread, void*, size_t, size_t, FILE*);
size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  // size * count is the byte count asked for; a request the buffer can satisfy passes uncounted.
  // An injected failure returns 0 items, copies nothing and sets the error flag.
  if (CountedStream(stream) && ReadNeedsKernel(stream, size * count) && InjectStream("fread", stream)) {
    MarkError(stream);
    return 0;
  }
  return REAL(fread)(buffer, size, count, stream);
}

NEXT_FN(int, fgetc, FILE*);
int fgetc(FILE* stream) {
  // One byte is wanted, so only a read that finds the buffer empty is counted.
  if (CountedStream(stream) && ReadNeedsKernel(stream, 1) && InjectStream("fgetc", stream)) {
    MarkError(stream);
    return EOF;
  }
  return REAL(fgetc)(stream);
}

NEXT_FN(int, getc, FILE*);
int getc(FILE* stream) {
  if (CountedStream(stream) && ReadNeedsKernel(stream, 1) && InjectStream("getc", stream)) {
    MarkError(stream);
    return EOF;
  }
  return REAL(getc)(stream);
}

NEXT_FN(char*, fgets, char*, int, FILE*);
char* fgets(char* text, int count, FILE* stream) {
  // A wanted size of 1 means only an empty buffer counts; a line already buffered is returned
  // without counting, even if it is shorter than count.
  if (CountedStream(stream) && ReadNeedsKernel(stream, 1) && InjectStream("fgets", stream)) {
    MarkError(stream);
    return nullptr;
  }
  return REAL(fgets)(text, count, stream);
}

NEXT_FN(size_t, fwrite, const void*, size_t, size_t, FILE*);
size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  // On failure, 0 items are reported and nothing is copied into the stream's buffer.
  if (CountedStream(stream) && WriteNeedsKernel(stream, size * count) && InjectStream("fwrite", stream)) {
    MarkError(stream);
    return 0;
  }
  return REAL(fwrite)(buffer, size, count, stream);
}

NEXT_FN(int, fputc, int, FILE*);
int fputc(int c, FILE* stream) {
  if (CountedStream(stream) && WriteNeedsKernel(stream, 1) && InjectStream("fputc", stream)) {
    MarkError(stream);
    return EOF;
  }
  return REAL(fputc)(c, stream);
}

NEXT_FN(int, putc, int, FILE*);
int putc(int c, FILE* stream) {
  if (CountedStream(stream) && WriteNeedsKernel(stream, 1) && InjectStream("putc", stream)) {
    MarkError(stream);
    return EOF;
  }
  return REAL(putc)(c, stream);
}

NEXT_FN(int, fputs, const char*, FILE*);
int fputs(const char* text, FILE* stream) {
  // The needed room is the string's length, so a short fputs into a buffer with room passes
  // uncounted.
  if (CountedStream(stream) && WriteNeedsKernel(stream, strlen(text)) && InjectStream("fputs", stream)) {
    MarkError(stream);
    return EOF;
  }
  return REAL(fputs)(text, stream);
}

NEXT_FN(int, vfprintf, FILE*, const char*, va_list);
int vfprintf(FILE* stream, const char* format, va_list args) {
  // The output length is known only after formatting, so every call on a counted stream counts,
  // unlike fputs.
  if (CountedStream(stream) && InjectStream("vfprintf", stream)) {
    MarkError(stream);
    return -1;
  }
  return REAL(vfprintf)(stream, format, args);
}

int fprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Calls the vfprintf hook above, so fprintf counts once, under the name "vfprintf".
  int result = vfprintf(stream, format, args);
  va_end(args);
  return result;
}

NEXT_FN(int, fflush, FILE*);
int fflush(FILE* stream) {
  if (CountedStream(stream) && InjectStream("fflush", stream)) {
    // __fpurge drops the unwritten bytes before the error flag is set, so a later successful flush
    // writes none of them.
    __fpurge(stream);
    MarkError(stream);
    return EOF;
  }
  return REAL(fflush)(stream);
}

NEXT_FN(int, fclose, FILE*);
int fclose(FILE* stream) {
  if (CountedStream(stream) && InjectStream("fclose", stream)) {
    // errno is saved because the real fclose may change it; the stream is freed even on an
    // injected failure and must not be used afterwards.
    int injected = errno;
    __fpurge(stream);
    REAL(fclose)(stream);
    errno = injected;
    return EOF;
  }
  return REAL(fclose)(stream);
}

NEXT_FN(int, fseek, FILE*, long, int);
int fseek(FILE* stream, long offset, int whence) {
  // An injected failure leaves the stream's flags and position as they were.
  if (CountedStream(stream) && InjectStream("fseek", stream)) return -1;
  return REAL(fseek)(stream, offset, whence);
}

NEXT_FN(int, fseeko64, FILE*, off64_t, int);
int fseeko64(FILE* stream, off64_t offset, int whence) {
  // fseeko64 and fseeko share the name "fseeko" for the call filter.
  if (CountedStream(stream) && InjectStream("fseeko", stream)) return -1;
  return REAL(fseeko64)(stream, offset, whence);
}

NEXT_FN(int, fseeko, FILE*, off_t, int);
int fseeko(FILE* stream, off_t offset, int whence) {
  if (CountedStream(stream) && InjectStream("fseeko", stream)) return -1;
  return REAL(fseeko)(stream, offset, whence);
}

}  // extern "C"
