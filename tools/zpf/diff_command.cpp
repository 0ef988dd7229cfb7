// zpf diff [options] OLD NEW PATCH: builds a ZPF patch and proves it by
// applying it with the engine before it reports success.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/os2.h"
#include "platform/tool_host.h"
#include "tools/common/options.h"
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
    "  --plan-for raw|compressed\n"
    "                       the smallest patch as it is (default), or once\n"
    "                       compressed as mendra-pack stores it (zstd -19 or LZMA2)\n"
    "  -j, --jobs N         threads to use, 1 to 256 (default: one per core);\n"
    "                       the patch is the same for any number\n"
    "  --author TEXT        author name stored in the patch (default empty)\n"
    "  --comment TEXT       comment stored in the patch\n"
    "  --password TEXT      protect the patch with a password\n"
    "  --time SECONDS       NEW's access and write time to store, in seconds since\n"
    "                       1970-01-01 UTC (default: NEW's write time)\n"
    "  --no-verify          do not apply the patch to check it\n"
    "  -f, --force          replace an existing PATCH\n"
    "  -q, --quiet          print nothing on success and show no progress\n"
    "Exit status: 0 when the patch is written (and verified), 1 on failure, 2 for bad usage.\n";

struct DiffOptions {
  ZpfEncodeOptions encode;
  bool quiet = false;
  bool force = false;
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

enum OptionId {
  kBlockSize,
  kEffort,
  kPlanFor,
  kJobs,
  kAuthor,
  kComment,
  kPassword,
  kTime,
  kNoVerify,
  kForce,
  kQuiet,
  kHelp,
  kVersion
};

constexpr ToolOption kOptions[] = {
    {"block-size", '\0', OptionValue::Required, kBlockSize},
    {"effort", '\0', OptionValue::Required, kEffort},
    {"plan-for", '\0', OptionValue::Required, kPlanFor},
    {"jobs", 'j', OptionValue::Required, kJobs},
    {"author", '\0', OptionValue::Required, kAuthor},
    {"comment", '\0', OptionValue::Required, kComment},
    {"password", '\0', OptionValue::Required, kPassword},
    {"time", '\0', OptionValue::Required, kTime},
    {"no-verify", '\0', OptionValue::None, kNoVerify},
    {"force", 'f', OptionValue::None, kForce},
    {"quiet", 'q', OptionValue::None, kQuiet},
    {"help", 'h', OptionValue::None, kHelp},
    {"version", '\0', OptionValue::None, kVersion},
};

// The bytes mendra-pack stores for a patch: zstd at level 19, LZMA2 where
// that saves enough, or the bytes as they are where neither is smaller.
uint64_t StoredSize(void*, const uint8_t* bytes, size_t size) {
  return BundleStoredSize(BundleMethod::ZpfStreams, bytes, size);
}

// Takes one option's value into the options; false when it is out of range.
bool TakeNumber(const ParsedArgument& argument, DiffOptions* o) {
  long long number = 0;
  switch (argument.id) {
    case kBlockSize:
      if (strcmp(argument.value, "auto") == 0) {
        o->encode.blockSize = 0;
        return true;
      }
      if (!ParseNumber(argument.value, 1, 256, &number)) return false;
      o->encode.blockSize = int(number);
      return true;
    case kEffort:
      if (!ParseNumber(argument.value, 1, ZPF_ENCODE_MAX_EFFORT, &number)) return false;
      o->encode.effort = int(number);
      return true;
    case kJobs:
      if (!ParseNumber(argument.value, 1, ZPF_ENCODE_MAX_JOBS, &number)) return false;
      o->encode.jobs = int(number);
      return true;
    default:  // kTime
      if (!ParseNumber(argument.value, 0, 0xFFFFFFFFll, &number)) return false;
      o->haveTime = true;
      o->time = uint32_t(number);
      return true;
  }
}

// Parses the arguments; returns -1 when they are usable, else the exit status.
int ParseOptions(int argc, char** argv, DiffOptions* o) {
  static const char* const kRanges[] = {"--block-size takes a number from 1 to 256 or 'auto'",
                                        "--effort takes a number from 1 to 64",
                                        "--plan-for takes 'raw' or 'compressed'",
                                        "--jobs takes a number from 1 to 256",
                                        "",
                                        "",
                                        "",
                                        "--time takes seconds since 1970, 0 to 4294967295"};
  std::vector<ParsedArgument> arguments;
  std::string error;
  if (!ReadCommandLine(argc, argv, kOptions, std::size(kOptions), &arguments, &error))
    return UsageError("diff", error.c_str(), kUsage);
  int pathCount = 0;
  for (const ParsedArgument& argument : arguments) {
    switch (argument.id) {
      case kHelp:
      case kVersion:
        return ShowHelpOrVersion(argument.id == kHelp, kUsage);
      case kBlockSize:
      case kEffort:
      case kJobs:
      case kTime:
        if (!TakeNumber(argument, o)) return UsageError("diff", kRanges[argument.id], kUsage);
        break;
      case kPlanFor:
        if (strcmp(argument.value, "raw") == 0)
          o->encode.compressedSize = nullptr;
        else if (strcmp(argument.value, "compressed") == 0)
          o->encode.compressedSize = StoredSize;
        else
          return UsageError("diff", kRanges[argument.id], kUsage);
        break;
      case kAuthor:
        o->encode.authorName = argument.value;
        break;
      case kComment:
        o->encode.comment = argument.value;
        break;
      case kPassword:
        o->encode.password = argument.value;
        break;
      case kNoVerify:
        o->verify = false;
        break;
      case kForce:
        o->force = true;
        break;
      case kQuiet:
        o->quiet = true;
        break;
      default:
        if (IsStandardStreamName(argument.value))
          return UsageError("diff", "'-' (standard input or output) is not supported: name a file", kUsage);
        if (pathCount == 3) return UsageError("diff", "too many arguments", kUsage);
        o->paths[pathCount++] = argument.value;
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
  std::string error;
  File file(PlatformOpenRegularFile(HostPathOf(path), &error));
  if (!file) {
    fprintf(stderr, "zpf diff: cannot open %s file '%s': %s\n", role, path, error.c_str());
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

// The verification's files: the patch as written, OLD as a user names it,
// and the rebuilt NEW in memory, so that no second file is made.
struct VerifyFiles {
  const char* oldPath;
  File oldFile;
  File rebuilt;
  std::string reason;
};

ZPF_STATUS OpenOldForVerify(void* context, uint32_t, FILE** oldFile) {
  VerifyFiles& files = *static_cast<VerifyFiles*>(context);
  files.oldFile.reset(PlatformOpenRegularFile(HostPathOf(files.oldPath), &files.reason));
  *oldFile = files.oldFile.get();
  return ZPF_OK;
}

ZPF_STATUS CreateRebuilt(void* context, FILE** newFile) {
  *newFile = static_cast<VerifyFiles*>(context)->rebuilt.get();
  return ZPF_OK;
}

// Applies the patch (the stream just written) to OLD and compares the result
// with NEW byte for byte.
bool VerifyPatch(const DiffOptions& o, FILE* patch, const std::vector<uint8_t>& newData, uint32_t blockCount,
                 bool progress) {
  ZPF_SetPassword(o.encode.password);
  constexpr uint32_t kSteps = 100;
  uint32_t interval = blockCount / kSteps + 1;
  g_verifyProgress = {0, blockCount / interval + 1};
  ZPF_SetCallback(progress ? ShowVerifyProgress : nullptr, int16_t(interval > 0x7FFF ? 0x7FFF : interval));
  char* rebuiltBytes = nullptr;
  size_t rebuiltSize = 0;
  VerifyFiles files{o.paths[0], nullptr, File(open_memstream(&rebuiltBytes, &rebuiltSize)), ""};
  ZPF_STATUS status = ZPF_CANT_CREATE_NEW;
  if (files.rebuilt) {
    ZPF_STREAM_HOOKS hooks{&files, OpenOldForVerify, CreateRebuilt};
    status = ZPF_PatchStreams(patch, &hooks, nullptr);
  }
  files.rebuilt.reset();  // closing a memory stream settles its buffer and size
  if (progress) fputs("\r                        \r", stderr);
  bool same = status == ZPF_OK && rebuiltSize == newData.size() &&
              (rebuiltSize == 0 || memcmp(rebuiltBytes, newData.data(), rebuiltSize) == 0);
  free(rebuiltBytes);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
  if (status != ZPF_OK)
    fprintf(stderr, "zpf diff: verification failed: %s (status %d)%s%s\n", ZPF_ErrorText(status), status,
            files.reason.empty() ? "" : ": ", files.reason.c_str());
  else if (!same)
    fputs("zpf diff: verification failed: the rebuilt file differs from NEW\n", stderr);
  return same;
}

// The patch goes to a temporary beside PATCH, made new under a name nobody
// can foresee, and is verified there; only a proven patch takes PATCH's name.
// The temporary goes on failure and on an interrupt, so an interrupted run
// leaves no patch.
bool WriteVerifiedPatch(const DiffOptions& o, const std::vector<uint8_t>& patch,
                        const std::vector<uint8_t>& newData, uint32_t blockCount, bool progress) {
  const std::string target = HostPathOf(o.paths[2]);
  std::string partial, error;
  File file(PlatformCreateTemporary(target, ".part-", 0, &partial, &error));
  if (!file) {
    fprintf(stderr, "zpf diff: cannot create patch file '%s': %s\n", o.paths[2], error.c_str());
    return false;
  }
  bool ok = fwrite(patch.data(), 1, patch.size(), file.get()) == patch.size() &&
            PlatformFlushStream(file.get(), &error);
  if (!ok)
    fprintf(stderr, "zpf diff: cannot write patch file '%s': %s\n", o.paths[2],
            error.empty() ? strerror(errno) : error.c_str());
  ok = ok && (!o.verify || VerifyPatch(o, file.get(), newData, blockCount, progress));
  file.reset();
  if (ok && !PlatformPlaceFile(partial, target, o.force, &error)) {
    fprintf(stderr, "zpf diff: cannot write patch file '%s': %s\n", o.paths[2], error.c_str());
    ok = false;
  }
  if (!ok) PlatformRemoveTree(partial);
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
  if (!o.force && PlatformPathKind(HostPathOf(o.paths[2]).c_str()) != PathKind::Missing) {
    fprintf(stderr, "zpf diff: PATCH '%s' exists; -f or --force replaces it\n", o.paths[2]);
    return kExitFailure;
  }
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
