// zpf diff [options] OLD NEW PATCH: builds a ZPF patch and proves it by
// applying it with the engine before it reports success.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/os2.h"
#include "platform/tool_host.h"
#include "tools/zpf/commands.h"
#include "zpf/encoder.h"
#include "zpf/zpf.h"

namespace {

constexpr const char* kUsage =
    "Usage: zpf diff [options] OLD NEW PATCH\n"
    "Writes the ZPF file PATCH that turns OLD into NEW, then applies it to prove it.\n"
    "  --block-size N|auto  bytes per block, 1 to 256, or the size that gives the\n"
    "                       smallest patch (default auto)\n"
    "  --effort N           OLD positions kept per block, 1 to 64 (default 24);\n"
    "                       more is slower and at most a fraction of a percent smaller\n"
    "  --jobs N             threads to use, 1 to 256 (default: one per core);\n"
    "                       the patch is the same for any number\n"
    "  --author TEXT        author name stored in the patch (default empty)\n"
    "  --comment TEXT       comment stored in the patch\n"
    "  --password TEXT      protect the patch with a password\n"
    "  --time SECONDS       NEW's access and write time to store, in seconds since\n"
    "                       1970-01-01 UTC (default: NEW's write time)\n"
    "  --no-verify          do not apply the patch to check it\n"
    "  --quiet              print nothing on success and show no progress\n"
    "Exit status: 0 when the patch is written (and verified), 1 on failure, 2 for bad usage.\n";

struct DiffOptions {
  ZpfEncodeOptions encode;
  bool quiet = false;
  bool verify = true;
  bool haveTime = false;
  uint32_t time = 0;
  const char* paths[3] = {};  // OLD, NEW, PATCH
};

struct FileCloser {
  void operator()(FILE* file) const { (void)fclose(file); }  // only files read
};
typedef std::unique_ptr<FILE, FileCloser> File;

// A whole number in [low, high] from text, or false.
bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  if (*text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// Parses the arguments; returns -1 when they are usable, else the exit status.
int ParseOptions(int argc, char** argv, DiffOptions* o) {
  int exitStatus;
  if (argc == 2 && HandleStandardOption(argv[1], kUsage, &exitStatus)) return exitStatus;
  int pathCount = 0;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    const bool takesValue = strcmp(argument, "--block-size") == 0 || strcmp(argument, "--effort") == 0 ||
                            strcmp(argument, "--jobs") == 0 || strcmp(argument, "--author") == 0 ||
                            strcmp(argument, "--comment") == 0 || strcmp(argument, "--password") == 0 ||
                            strcmp(argument, "--time") == 0;
    if (takesValue && i + 1 >= argc) {
      fprintf(stderr, "zpf diff: %s needs a value\n%s", argument, kUsage);
      return kExitUsage;
    }
    long long number = 0;
    if (strcmp(argument, "--block-size") == 0) {
      const char* value = argv[++i];
      if (strcmp(value, "auto") == 0)
        o->encode.blockSize = 0;
      else if (ParseNumber(value, 1, 256, &number))
        o->encode.blockSize = int(number);
      else
        return UsageError("diff", "--block-size takes a number from 1 to 256 or 'auto'", kUsage);
    } else if (strcmp(argument, "--effort") == 0) {
      if (!ParseNumber(argv[++i], 1, ZPF_ENCODE_MAX_EFFORT, &number))
        return UsageError("diff", "--effort takes a number from 1 to 64", kUsage);
      o->encode.effort = int(number);
    } else if (strcmp(argument, "--jobs") == 0) {
      if (!ParseNumber(argv[++i], 1, ZPF_ENCODE_MAX_JOBS, &number))
        return UsageError("diff", "--jobs takes a number from 1 to 256", kUsage);
      o->encode.jobs = int(number);
    } else if (strcmp(argument, "--time") == 0) {
      if (!ParseNumber(argv[++i], 0, 0xFFFFFFFFll, &number))
        return UsageError("diff", "--time takes seconds since 1970, 0 to 4294967295", kUsage);
      o->haveTime = true;
      o->time = uint32_t(number);
    } else if (strcmp(argument, "--author") == 0) {
      o->encode.authorName = argv[++i];
    } else if (strcmp(argument, "--comment") == 0) {
      o->encode.comment = argv[++i];
    } else if (strcmp(argument, "--password") == 0) {
      o->encode.password = argv[++i];
    } else if (strcmp(argument, "--no-verify") == 0) {
      o->verify = false;
    } else if (strcmp(argument, "--quiet") == 0) {
      o->quiet = true;
    } else if (argument[0] == '-' && argument[1] == '-') {
      fprintf(stderr, "zpf diff: unknown option '%s'\n%s", argument, kUsage);
      return kExitUsage;
    } else if (pathCount < 3) {
      o->paths[pathCount++] = argument;
    } else {
      return UsageError("diff", "too many arguments", kUsage);
    }
  }
  if (pathCount != 3) return UsageError("diff", "expects OLD, NEW and PATCH", kUsage);
  return -1;
}

// The format keeps sizes and offsets in 32 bits.
constexpr uint64_t kMaxInputSize = 0xFFFFFFFFull;

// False, with the reason on standard error, unless the path names a regular
// file that the format can describe. A folder or a device would otherwise be
// read as if it were a file.
bool CheckInputFile(const char* role, const char* path) {
  char hostPath[4096];
  if (Os2PathToHost(path, hostPath, sizeof hostPath) != NO_ERROR) return true;  // the open names it
  uint64_t size = 0;
  switch (PlatformPathKind(hostPath, &size)) {
    case PathKind::Missing:
      return true;
    case PathKind::Folder:
      fprintf(stderr, "zpf diff: %s '%s' is a folder, not a file\n", role, path);
      return false;
    case PathKind::Other:
      fprintf(stderr, "zpf diff: %s '%s' is not a regular file\n", role, path);
      return false;
    case PathKind::Regular:
      break;
  }
  if (size > kMaxInputSize) {
    fprintf(stderr, "zpf diff: %s file '%s' is too large for the ZPF format (%llu bytes, at most %llu)\n",
            role, path, (unsigned long long)size, (unsigned long long)kMaxInputSize);
    return false;
  }
  return true;
}

bool ReadWholeFile(const char* role, const char* path, std::vector<uint8_t>* data) {
  File file(PlatformOpenFile(path, "rb"));
  if (!file) {
    fprintf(stderr, "zpf diff: cannot open %s file '%s': %s\n", role, path, strerror(errno));
    return false;
  }
  data->clear();
  // Knowing the size up front keeps the buffer from growing by doubling.
  if (fseek(file.get(), 0, SEEK_END) == 0) {
    long size = ftell(file.get());
    if (size > 0) data->reserve(size_t(size));
    rewind(file.get());
  }
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0) data->insert(data->end(), chunk, chunk + got);
  if (ferror(file.get())) {
    fprintf(stderr, "zpf diff: cannot read %s file '%s': %s\n", role, path, strerror(errno));
    return false;
  }
  return true;
}

// Writes the patch to a temporary (a host path); errors name PATCH.
bool WriteWholeFile(const std::string& temporary, const char* patchName, const std::vector<uint8_t>& data) {
  FILE* file = PlatformOpenFile(temporary.c_str(), "wb");
  if (file == nullptr) {
    fprintf(stderr, "zpf diff: cannot create patch file '%s': %s\n", patchName, strerror(errno));
    return false;
  }
  bool written = fwrite(data.data(), 1, data.size(), file) == data.size();
  written = fflush(file) == 0 && written;
  if (fclose(file) != 0) written = false;
  if (!written) fprintf(stderr, "zpf diff: cannot write patch file '%s': %s\n", patchName, strerror(errno));
  return written;
}

// The name of a path without drive or directory, as the header stores it.
const char* BareName(const char* path) {
  const char* name = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/' || *c == '\\' || *c == ':') name = c + 1;
  return name;
}

// NEW's write time for both times the header stores; 0 when unknown. Its
// access time changes as NEW is read: the same files would not give the
// same patch twice.
void QueryNewTimes(const char* path, uint32_t* accessTime, uint32_t* writeTime) {
  if (PlatformGetFileTimes(path, accessTime, writeTime) != 0) *writeTime = 0;
  *accessTime = *writeTime;
}

void ShowProgress(void*, uint64_t done, uint64_t total) {
  fprintf(stderr, "\rzpf diff: %3d%%", total ? int(done * 100 / total) : 100);
  fflush(stderr);
}

// Progress of the verification: the engine calls back every so many blocks.
struct VerifyProgress {
  uint32_t calls = 0;
  uint32_t expected = 1;
} g_verifyProgress;

void ShowVerifyProgress() {
  uint32_t done = ++g_verifyProgress.calls;
  uint32_t percent = done >= g_verifyProgress.expected ? 100 : done * 100 / g_verifyProgress.expected;
  fprintf(stderr, "\rzpf diff: verifying %3u%%", percent);
  fflush(stderr);
}

// Applies the patch to OLD into a scratch file beside PATCH and compares the
// result with NEW byte for byte.
bool VerifyPatch(const DiffOptions& o, const std::string& patch, const std::string& scratch,
                 const std::vector<uint8_t>& newData, uint32_t blockCount, bool progress) {
  ZPF_SetPassword(o.encode.password);
  constexpr uint32_t kSteps = 100;
  uint32_t interval = blockCount / kSteps + 1;
  g_verifyProgress = {0, blockCount / interval + 1};
  ZPF_SetCallback(progress ? ShowVerifyProgress : nullptr, int16_t(interval > 0x7FFF ? 0x7FFF : interval));
  ZPF_STATUS status = ZPF_Patch(patch.c_str(), o.paths[0], scratch.c_str());
  if (progress) fputs("\r                        \r", stderr);
  std::vector<uint8_t> rebuilt;
  bool same = status == ZPF_OK && ReadWholeFile("rebuilt", scratch.c_str(), &rebuilt) && rebuilt == newData;
  if (status != ZPF_OK)
    fprintf(stderr, "zpf diff: verification failed: %s (status %d)\n", ZPF_ErrorText(status), status);
  else if (!same)
    fputs("zpf diff: verification failed: the rebuilt file differs from NEW\n", stderr);
  return same;
}

// The patch goes to a temporary beside PATCH and is verified there; only a
// proven patch takes PATCH's name. The temporaries go on failure and on
// SIGINT or SIGTERM, so an interrupted run leaves no patch.
bool WriteVerifiedPatch(const DiffOptions& o, const std::vector<uint8_t>& patch,
                        const std::vector<uint8_t>& newData, uint32_t blockCount, bool progress) {
  const std::string target = HostPathOf(o.paths[2]);
  const std::string suffix = "-" + std::to_string(getpid());
  const std::string partial = target + ".part" + suffix, scratch = target + ".verify" + suffix;
  PlatformRemoveOnInterrupt(partial);
  PlatformRemoveOnInterrupt(scratch);
  std::string error;
  bool ok = WriteWholeFile(partial, o.paths[2], patch) &&
            (!o.verify || VerifyPatch(o, partial, scratch, newData, blockCount, progress));
  if (ok && !PlatformReplaceFile(partial, target, &error)) {
    fprintf(stderr, "zpf diff: cannot write patch file '%s': %s\n", o.paths[2], error.c_str());
    ok = false;
  }
  PlatformRemoveTree(scratch);
  if (!ok) PlatformRemoveTree(partial);
  PlatformKeepOnInterrupt(scratch);
  PlatformKeepOnInterrupt(partial);
  return ok;
}

}  // namespace

int RunDiff(int argc, char** argv) {
  DiffOptions o;
  int exitStatus = ParseOptions(argc, argv, &o);
  if (exitStatus >= 0) return exitStatus;

  // Writing the patch over an input would destroy it before the patch is proven.
  for (int input = 0; input < 2; ++input)
    if (strcmp(o.paths[input], o.paths[2]) == 0 || PlatformSameFile(o.paths[input], o.paths[2])) {
      fprintf(stderr, "zpf diff: PATCH '%s' is the %s file\n", o.paths[2], input == 0 ? "OLD" : "NEW");
      return kExitUsage;
    }
  if (!CheckInputFile("OLD", o.paths[0]) || !CheckInputFile("NEW", o.paths[1])) return kExitFailure;
  std::vector<uint8_t> oldData, newData, patch;
  if (!ReadWholeFile("OLD", o.paths[0], &oldData) || !ReadWholeFile("NEW", o.paths[1], &newData))
    return kExitFailure;
  o.encode.oldName = BareName(o.paths[0]);
  o.encode.newName = BareName(o.paths[1]);
  if (o.haveTime)
    o.encode.newAccessTime = o.encode.newWriteTime = o.time;
  else
    QueryNewTimes(o.paths[1], &o.encode.newAccessTime, &o.encode.newWriteTime);
  const bool progress = !o.quiet && IsTerminal(stderr);
  if (progress) o.encode.progress = ShowProgress;

  ZpfEncodeStats stats;
  ZpfEncodeSetLargeTableHook(PlatformAdviseLargePages);
  int status =
      ZpfEncode(oldData.data(), oldData.size(), newData.data(), newData.size(), o.encode, &patch, &stats);
  if (progress) fputs("\r               \r", stderr);
  if (status != ZPF_ENCODE_OK) {
    fprintf(stderr, "zpf diff: %s\n", ZpfEncodeErrorText(status));
    return kExitFailure;
  }
  if (!WriteVerifiedPatch(o, patch, newData, stats.blockCount, progress)) return kExitFailure;
  if (!o.quiet)
    printf(
        "%s: %zu bytes for %zu bytes of NEW (%.2f%%), block size %d, blocks copied %llu, substituted %llu, "
        "jumped %llu, literal %llu%s\n",
        o.paths[2], patch.size(), newData.size(),
        newData.empty() ? 0.0 : 100.0 * patch.size() / newData.size(), stats.blockSize,
        (unsigned long long)stats.opCount[0], (unsigned long long)stats.opCount[1],
        (unsigned long long)stats.opCount[2], (unsigned long long)stats.opCount[3],
        o.verify ? ", verified" : "");
  // After a deletion or a move past the 16 MiB that a jump reaches, no copy
  // lines up with OLD again: the format has no way to take those bytes from it.
  if (!o.quiet && stats.outOfReach > 0)
    printf(
        "%s: %llu bytes of NEW are stored whole: OLD holds them past the first 16 MiB, which is all a "
        "jump reaches\n",
        o.paths[2], (unsigned long long)stats.outOfReach);
  return kExitOk;
}
