// zpf apply [--password TEXT] [--force] [--quiet] PATCH OLD NEW
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/tool_host.h"
#include "tools/common/options.h"
#include "tools/zpf/commands.h"
#include "zpf/format.h"
#include "zpf/zpf.h"

namespace {

constexpr const char* kUsage =
    "Usage: zpf apply [--password TEXT] [--force] [--quiet] PATCH OLD NEW\n"
    "Rebuilds NEW from OLD and the ZPF file PATCH and prints the engine's status.\n"
    "NEW is built beside itself and put in place only when the patch applied; on\n"
    "failure an existing NEW is left as it was.\n"
    "  --password TEXT  password of a protected patch\n"
    "  -f, --force      replace an existing NEW\n"
    "  -q, --quiet      print nothing on success and show no progress\n"
    "Exit status: 0 when the patch applied, 1 for any other engine status, 2 for bad usage.\n";

enum OptionId { kPassword, kForce, kQuiet, kHelp, kVersion };

constexpr ToolOption kOptions[] = {
    {"password", '\0', OptionValue::Required, kPassword},
    {"force", 'f', OptionValue::None, kForce},
    {"quiet", 'q', OptionValue::None, kQuiet},
    {"help", 'h', OptionValue::None, kHelp},
    {"version", '\0', OptionValue::None, kVersion},
};

enum { kPatch, kOld, kNew };

struct ApplyOptions {
  const char* password = nullptr;
  bool force = false;
  bool quiet = false;
  const char* paths[3] = {};
};

// Parses the arguments; returns -1 when they are usable, else the exit status.
int ParseOptions(int argc, char** argv, ApplyOptions* options) {
  std::vector<ParsedArgument> arguments;
  std::string error;
  if (!ReadCommandLine(argc, argv, kOptions, std::size(kOptions), &arguments, &error))
    return UsageError("apply", error.c_str(), kUsage);
  int pathCount = 0;
  for (const ParsedArgument& argument : arguments) {
    switch (argument.id) {
      case kHelp:
      case kVersion:
        return ShowHelpOrVersion(argument.id == kHelp, kUsage);
      case kPassword:
        options->password = argument.value;
        break;
      case kForce:
        options->force = true;
        break;
      case kQuiet:
        options->quiet = true;
        break;
      default:
        if (IsStandardStreamName(argument.value))
          return UsageError("apply", "'-' (standard input or output) is not supported: name a file", kUsage);
        if (pathCount == 3) return UsageError("apply", "too many arguments", kUsage);
        options->paths[pathCount++] = argument.value;
    }
  }
  if (pathCount != 3) return UsageError("apply", "expects PATCH, OLD and NEW", kUsage);
  return -1;
}

// A percentage on one line, from the engine's calls every `interval` blocks.
struct Progress {
  uint32_t calls = 0;
  uint32_t expected = 1;
  int shown = -1;
} g_progress;

constexpr uint32_t kProgressSteps = 100;
constexpr uint32_t kMaxInterval = 0x7FFF;

void ShowProgress() {
  uint32_t done = ++g_progress.calls;
  int percent = int(done >= g_progress.expected ? 100 : uint64_t(done) * 100 / g_progress.expected);
  if (percent == g_progress.shown) return;
  g_progress.shown = percent;
  fprintf(stderr, "\rzpf apply: %3d%%", percent);
  fflush(stderr);
}

void StartProgress(uint32_t blockCount) {
  uint32_t interval = blockCount / kProgressSteps + 1;
  if (interval > kMaxInterval) interval = kMaxInterval;
  g_progress = {0, blockCount / interval + 1, -1};
  ZPF_SetCallback(ShowProgress, int16_t(interval));
}

// The file that an engine status is about, as the error message names it.
int FileOfStatus(ZPF_STATUS status) {
  switch (status) {
    case ZPF_INCORRECT_OLD:
    case ZPF_CANT_OPEN_OLD:
      return kOld;
    case ZPF_CANT_CREATE_NEW:
    case ZPF_NEW_CORRUPTED:
    case ZPF_SAME_FILE:
    case ZPF_ALREADY_PATCHED:
      return kNew;
    default:
      return kPatch;
  }
}

struct FileCloser {
  void operator()(FILE* file) const { (void)fclose(file); }  // files read, or a temporary given up
};
typedef std::unique_ptr<FILE, FileCloser> File;

// What one run works on. `reason` holds the system's word on the last file
// that failed, for the error message.
struct ApplyRun {
  const ApplyOptions& options;
  std::string hostPaths[3];
  File patch, oldFile, newFile;
  std::string temporary;
  std::string reason[3];
  bool newExists = true;  // until CheckNew finds NEW missing
};

// The CRC-32 of a whole stream from its start; false on a read error.
bool CrcOfStream(FILE* stream, uint32_t* crc) {
  uint8_t chunk[1 << 16];
  *crc = 0;
  if (fseek(stream, 0, SEEK_SET) != 0) return false;
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, stream)) > 0) *crc = CrcOfBuffer(chunk, got, *crc);
  return ferror(stream) == 0;
}

// NEW already done (only with --force does an existing NEW get this far),
// then OLD: a regular file, opened without waiting on a FIFO or a device.
ZPF_STATUS OpenOld(void* context, uint32_t newCrc, FILE** oldFile) {
  ApplyRun& run = *static_cast<ApplyRun*>(context);
  // A NEW that CheckNew found missing is not done: the result takes its
  // place only if nothing is there by then.
  if (run.newExists) {
    std::string error;
    File existing(PlatformOpenRegularFile(run.hostPaths[kNew], &error));
    uint32_t crc = 0;
    if (existing && CrcOfStream(existing.get(), &crc) && crc == newCrc) return ZPF_ALREADY_PATCHED;
  }
  run.oldFile.reset(PlatformOpenRegularFile(run.hostPaths[kOld], &run.reason[kOld]));
  // Only a failed open asks whether OLD is there at all: a missing OLD cannot
  // be opened, one that is there but unreadable is not the revision.
  if (!run.oldFile && PlatformPathKind(run.hostPaths[kOld].c_str()) == PathKind::Missing) {
    run.reason[kOld] = strerror(ENOENT);
    return ZPF_CANT_OPEN_OLD;
  }
  // The engine reads in pieces of its own; unbuffered is only faster.
  if (run.oldFile) (void)setvbuf(run.oldFile.get(), nullptr, _IONBF, 0);
  *oldFile = run.oldFile.get();
  return ZPF_OK;
}

// NEW is a temporary beside it, made new with a name nobody can foresee.
ZPF_STATUS CreateNew(void* context, FILE** newFile) {
  ApplyRun& run = *static_cast<ApplyRun*>(context);
  run.newFile.reset(
      PlatformCreateTemporary(run.hostPaths[kNew], ".zpf-apply-", 0, &run.temporary, &run.reason[kNew]));
  if (run.newFile) (void)setvbuf(run.newFile.get(), nullptr, _IONBF, 0);
  *newFile = run.newFile.get();
  return *newFile != nullptr ? ZPF_OK : ZPF_CANT_CREATE_NEW;
}

int ReportFailure(const ApplyRun& run, ZPF_STATUS status) {
  static const char* const kRoles[] = {"PATCH", "OLD", "NEW"};
  int file = FileOfStatus(status);
  const std::string& reason = run.reason[file];
  fprintf(stderr, "zpf apply: %s '%s': %s (status %d)%s%s\n", kRoles[file], run.options.paths[file],
          ZPF_ErrorText(status), status, reason.empty() ? "" : ": ", reason.c_str());
  return kExitFailure;
}

// The engine would find NEW to be OLD or the patch itself; the tool writes a
// temporary, so it makes these tests on the real NEW, which must be missing
// unless --force is given. Only an existing NEW can be either: a missing one
// costs one look. -1 when NEW may be written, else the exit status.
int CheckNew(ApplyRun& run) {
  const std::string& target = run.hostPaths[kNew];
  if (PlatformPathKind(target.c_str()) == PathKind::Missing) {
    run.newExists = false;
    return -1;
  }
  if (PlatformIsSameFile(target, run.hostPaths[kOld])) return ReportFailure(run, ZPF_SAME_FILE);
  if (PlatformIsSameFile(target, run.hostPaths[kPatch])) return ReportFailure(run, ZPF_CANT_CREATE_NEW);
  if (run.options.force) return -1;
  fprintf(stderr, "zpf apply: NEW '%s' exists; -f or --force replaces it\n", run.options.paths[kNew]);
  return kExitFailure;
}

// Runs the engine on open streams. After ZPF_OK, NEW's temporary holds the
// file with the patch's times, proved by its CRC-32, written out and closed.
ZPF_STATUS Apply(ApplyRun& run, bool progress, uint32_t* newSize, uint32_t* newCrc) {
  run.patch.reset(PlatformOpenRegularFile(run.hostPaths[kPatch], &run.reason[kPatch]));
  uint8_t bytes[ZPF_HEADER_SIZE];
  if (!run.patch) return ZPF_CANT_OPEN_ZPF;
  // The engine reads the patch from a view or in pieces of its own: a
  // stream buffer would cost a fresh page and a read of a whole block for
  // the header alone. Unbuffered is only faster.
  (void)setvbuf(run.patch.get(), nullptr, _IONBF, 0);
  ZPF_HEADER header = {};
  if (fread(bytes, 1, sizeof bytes, run.patch.get()) == sizeof bytes) ZpfDecodeHeader(bytes, &header);
  if (progress) StartProgress(header.blockCount);
  ZPF_STREAM_HOOKS hooks{&run, OpenOld, CreateNew};
  uint32_t writtenCrc = 0;
  ZPF_STATUS status = ZPF_PatchFileStreams(run.patch.get(), &hooks, newCrc, &writtenCrc);
  if (progress) fputs("\r\033[K", stderr);
  FILE* newFile = run.newFile.get();
  if (newFile == nullptr) return status;
  if (status != ZPF_OK) {
    if (ferror(newFile) != 0) run.reason[kNew] = strerror(errno);
    return status;
  }
  // NEW is unbuffered: this only proves that nothing is left unwritten. As
  // with the peers, making it durable is left to the file system.
  if (fflush(newFile) != 0) {
    run.reason[kNew] = strerror(errno);
    return ZPF_NEW_CORRUPTED;
  }
  // A failure to stamp the times does not reject the file, as in the engine.
  (void)PlatformSetStreamTimes(newFile, header.newAccessTime, header.newWriteTime);
  if (writtenCrc != *newCrc) return ZPF_NEW_CORRUPTED;
  // Some file systems report a failed write only at the close.
  if (fclose(run.newFile.release()) != 0) {
    run.reason[kNew] = strerror(errno);
    return ZPF_NEW_CORRUPTED;
  }
  *newSize = header.newSize;
  return ZPF_OK;
}

// 11451904 as "11,451,904".
std::string WithThousands(uint64_t value) {
  std::string digits = std::to_string(value), text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace

int RunApply(int argc, char** argv) {
  ApplyOptions options;
  int exitStatus = ParseOptions(argc, argv, &options);
  if (exitStatus >= 0) return exitStatus;

  if (options.password != nullptr) ZPF_SetPassword(options.password);
  ApplyRun run{options, {}, nullptr, nullptr, nullptr, {}, {}};
  for (int file : {kPatch, kOld, kNew}) run.hostPaths[file] = HostPathOf(options.paths[file]);
  exitStatus = CheckNew(run);
  if (exitStatus >= 0) return exitStatus;

  uint32_t newSize = 0, newCrc = 0;
  ZPF_STATUS status = Apply(run, !options.quiet && IsTerminal(stderr), &newSize, &newCrc);
  std::string error;
  bool placed =
      status == ZPF_OK && PlatformPlaceFile(run.temporary, run.hostPaths[kNew], options.force, &error);
  run.patch.reset();
  run.oldFile.reset();
  run.newFile.reset();
  if (!run.temporary.empty()) {
    if (!placed) PlatformRemoveTree(run.temporary);
    PlatformKeepOnInterrupt(run.temporary);
  }
  if (status != ZPF_OK) return ReportFailure(run, status);
  if (!placed) {
    fprintf(stderr, "zpf apply: NEW '%s': cannot put the result in place: %s\n", options.paths[kNew],
            error.c_str());
    return kExitFailure;
  }
  if (!options.quiet)
    printf("%s NEW '%s': %s bytes, CRC-32 %08X matches\n", ZPF_ErrorText(status), options.paths[kNew],
           WithThousands(newSize).c_str(), newCrc);
  return kExitOk;
}
