// Host services of the command-line tools. The interrupt handler uses only
// fixed buffers filled before a signal can need them.
#include "platform/tool_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/host.h"

extern char** environ;

namespace {

constexpr int kGuardSlots = 32;

// The marks apart from the paths: looking for a slot touches one page, not
// one per slot (each first touch of a page costs a fresh page).
volatile sig_atomic_t g_guardUsed[kGuardSlots];
char g_guardPaths[kGuardSlots][HOST_PATH_MAX];
// The program PlatformRunProgram waits for (0: none). It writes into the
// guarded folders, so it goes before they do.
volatile sig_atomic_t g_child = 0;
std::mutex g_guardLock;
bool g_handlerInstalled = false;

// Removes a path and, for a folder, everything in it. Called from the signal
// handler too: it keeps to system calls and a path buffer on the stack.
void RemoveRecursively(const char* path) {
  if (unlink(path) == 0 || errno == ENOENT) return;
  DIR* folder = opendir(path);
  if (folder != nullptr) {
    char child[HOST_PATH_MAX];
    size_t length = strlen(path);
    while (struct dirent* entry = readdir(folder)) {
      const char* name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      size_t nameLength = strlen(name);
      if (length + 1 + nameLength + 1 > sizeof child) continue;
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the name's copy below brings the terminator
      memcpy(child, path, length);
      child[length] = '/';
      memcpy(child + length + 1, name, nameLength + 1);
      RemoveRecursively(child);
    }
    closedir(folder);
  }
  rmdir(path);
}

void RemoveGuardedAndDie(int signal) {
  pid_t child = g_child;
  if (child > 0) {
    (void)kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (int i = kGuardSlots - 1; i >= 0; --i)
    if (g_guardUsed[i]) RemoveRecursively(g_guardPaths[i]);
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  // Nothing to do about a failure here: the process ends either way.
  (void)sigaction(signal, &standard, nullptr);
  (void)raise(signal);
}

// The signals that end a tool and its temporaries: an interrupt, a
// termination, a closed terminal, a closed pipe (`mendra-pack … | head`).
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void CleanupSignalSet(sigset_t* set) {
  sigemptyset(set);
  for (int signal : kCleanupSignals) sigaddset(set, signal);
}

void InstallHandler() {
  struct sigaction action = {};
  action.sa_handler = RemoveGuardedAndDie;
  CleanupSignalSet(&action.sa_mask);
  for (int signal : kCleanupSignals) sigaction(signal, &action, nullptr);
  g_handlerInstalled = true;
}

// Holds the clean-up signals back while a temporary is made and registered,
// so that none comes between the two and leaves the file behind.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    CleanupSignalSet(&set);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Eight letters or digits that nobody can foresee.
std::string RandomName() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    // Without the kernel's source the name is still drawn anew on every
    // collision; exclusive creation is what keeps a link out.
    static unsigned counter = 0;
    unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr)) ^ (++counter * 40503u);
    for (unsigned char& byte : bytes) byte = (seed = seed * 1103515245u + 12345u) >> 16;
  }
  std::string name;
  for (unsigned char byte : bytes) name += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return name;
}

FILE* StreamOf(int fd, const char* mode, std::string* error) {
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    *error = strerror(errno);
    close(fd);
  }
  return stream;
}

PathKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return PathKind::Regular;
  if (S_ISDIR(mode)) return PathKind::Folder;
  return PathKind::Other;
}

// The environment for a child: the current one with `changes` put in.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string entry = *variable;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& change : changes)
      if (change.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) result.push_back(entry);
  }
  result.insert(result.end(), changes.begin(), changes.end());
  return result;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

PathKind PlatformPathKind(const char* hostPath, uint64_t* size) {
  struct stat st;
  if (size != nullptr) *size = 0;
  if (stat(hostPath, &st) != 0) return PathKind::Missing;
  if (size != nullptr && S_ISREG(st.st_mode)) *size = uint64_t(st.st_size);
  return KindOfMode(st.st_mode);
}

bool PlatformPathIsThere(const char* hostPath) {
  struct stat st;
  return lstat(hostPath, &st) == 0;
}

bool PlatformIsSameFile(const std::string& hostPathA, const std::string& hostPathB) {
  struct stat a;
  struct stat b;
  return stat(hostPathA.c_str(), &a) == 0 && stat(hostPathB.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool PlatformRemoveOnInterrupt(const std::string& hostPath) {
  if (hostPath.size() >= HOST_PATH_MAX) return false;
  std::lock_guard<std::mutex> hold(g_guardLock);
  if (!g_handlerInstalled) InstallHandler();
  for (int i = 0; i < kGuardSlots; ++i) {
    if (g_guardUsed[i]) continue;
    memcpy(g_guardPaths[i], hostPath.c_str(), hostPath.size() + 1);
    g_guardUsed[i] = 1;
    return true;
  }
  return false;
}

void PlatformKeepOnInterrupt(const std::string& hostPath) {
  std::lock_guard<std::mutex> hold(g_guardLock);
  for (int i = 0; i < kGuardSlots; ++i)
    if (g_guardUsed[i] && hostPath == g_guardPaths[i]) g_guardUsed[i] = 0;
}

int PlatformRunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const std::string& workFolder, const std::string& outputPath) {
  if (argv.empty()) return -1;
  // Everything the child needs is made before fork: between fork and exec
  // only system calls run.
  std::vector<std::string> arguments = argv, variables = ChildEnvironment(environment);
  std::vector<char*> argumentPointers = Pointers(arguments), variablePointers = Pointers(variables);
  int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    // The child removes nothing of its parent's when a signal comes before exec.
    for (int signal : kCleanupSignals) (void)::signal(signal, SIG_DFL);
    int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0 ||
        chdir(workFolder.c_str()) != 0)
      _exit(127);
    execve(argumentPointers[0], argumentPointers.data(), variablePointers.data());
    _exit(127);
  }
  close(output);
  if (child < 0) return -1;
  g_child = child;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      g_child = 0;
      return -1;
    }
  }
  g_child = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool PlatformReplaceFile(const std::string& from, const std::string& to, std::string* error) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *error = strerror(errno);
  return false;
}

bool PlatformPlaceFile(const std::string& from, const std::string& to, bool replace, std::string* error) {
  if (replace) return PlatformReplaceFile(from, to, error);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // A file system without the flag: a second name, then the first one goes.
  if (errno == EINVAL || errno == ENOSYS) {
    if (link(from.c_str(), to.c_str()) == 0) {
      (void)unlink(from.c_str());  // a leftover name only; the file is in place
      return true;
    }
  }
  *error = strerror(errno);
  return false;
}

FILE* PlatformCreateTemporary(const std::string& target, const char* infix, unsigned mode, std::string* path,
                              std::string* error) {
  constexpr int kAttempts = 100;
  SignalsHeld held;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string candidate = target + infix + RandomName();
    int fd =
        open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode != 0 ? mode : 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *error = strerror(errno);
      return nullptr;
    }
    if (!PlatformRemoveOnInterrupt(candidate) || (mode != 0 && fchmod(fd, mode) != 0)) {
      *error = "cannot guard a temporary against interrupts";
      close(fd);
      (void)unlink(candidate.c_str());
      return nullptr;
    }
    FILE* stream = StreamOf(fd, "w+b", error);
    if (stream == nullptr) {
      (void)unlink(candidate.c_str());
      PlatformKeepOnInterrupt(candidate);
      return nullptr;
    }
    *path = candidate;
    return stream;
  }
  *error = "no free name for a temporary";
  return nullptr;
}

bool PlatformSetStreamTimes(FILE* stream, uint32_t accessTime, uint32_t writeTime) {
  struct timespec times[2] = {};
  times[0].tv_sec = time_t(accessTime);
  times[1].tv_sec = time_t(writeTime);
  return fflush(stream) == 0 && futimens(fileno(stream), times) == 0;
}

bool PlatformFlushStream(FILE* stream, std::string* error) {
  if (fflush(stream) == 0 && fsync(fileno(stream)) == 0) return true;
  *error = strerror(errno);
  return false;
}

FILE* PlatformCreateNewFile(const std::string& hostPath, std::string* error) {
  int fd = open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = strerror(errno);
    return nullptr;
  }
  return StreamOf(fd, "wb", error);
}

FILE* PlatformOpenRegularFile(const std::string& hostPath, std::string* error) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  int fd = open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return nullptr;
  }
  struct stat st;
  int statError = fstat(fd, &st) == 0 ? 0 : errno;
  if (statError != 0 || !S_ISREG(st.st_mode)) {
    *error = statError != 0        ? strerror(statError)
             : S_ISDIR(st.st_mode) ? strerror(EISDIR)
                                   : "Not a regular file";
    close(fd);
    return nullptr;
  }
  // O_NONBLOCK stays: it changes nothing for a regular file (its reads
  // wait for the disk either way), and clearing it cost two calls per file.
  return StreamOf(fd, "rb", error);
}

std::string PlatformAbsolutePath(const std::string& hostPath) {
  if (!hostPath.empty() && hostPath[0] == '/') return hostPath;
  char current[HOST_PATH_MAX];
  if (getcwd(current, sizeof current) == nullptr) return hostPath;
  return std::string(current) + "/" + hostPath;
}

bool PlatformMakeFolder(const std::string& hostPath, std::string* error) {
  if (mkdir(hostPath.c_str(), 0777) == 0) return true;
  *error = strerror(errno);
  return false;
}

bool PlatformMakeExecutable(const std::string& hostPath, std::string* error) {
  if (chmod(hostPath.c_str(), 0755) == 0) return true;
  *error = strerror(errno);
  return false;
}

bool PlatformMakeTempFolder(const char* prefix, std::string* path, std::string* error) {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = strerror(errno);
    return false;
  }
  *path = pattern;
  return true;
}

bool PlatformListFolder(const std::string& hostPath, std::vector<FolderEntry>* entries, std::string* error) {
  entries->clear();
  DIR* folder = opendir(hostPath.c_str());
  if (folder == nullptr) {
    *error = strerror(errno);
    return false;
  }
  errno = 0;
  while (struct dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries->push_back({name, PlatformPathKind((hostPath + "/" + name).c_str())});
    errno = 0;
  }
  bool ok = errno == 0;
  if (!ok) *error = strerror(errno);
  closedir(folder);
  return ok;
}

bool PlatformRemoveTree(const std::string& hostPath) {
  RemoveRecursively(hostPath.c_str());
  return PlatformPathKind(hostPath.c_str()) == PathKind::Missing;
}
