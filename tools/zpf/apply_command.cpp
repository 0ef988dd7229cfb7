// zpf apply [--password TEXT] [--quiet] PATCH OLD NEW
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/tool_host.h"
#include "tools/zpf/commands.h"
#include "zpf/format.h"
#include "zpf/zpf.h"

namespace {

constexpr const char* kUsage =
    "Usage: zpf apply [--password TEXT] [--quiet] PATCH OLD NEW\n"
    "Rebuilds NEW from OLD and the ZPF file PATCH and prints the engine's status.\n"
    "NEW is built beside itself and put in place only when the patch applied; on\n"
    "failure an existing NEW is left as it was.\n"
    "  --password TEXT  password of a protected patch\n"
    "  --quiet          print nothing on success and show no progress\n"
    "Exit status: 0 when the patch applied, 1 for any other engine status, 2 for bad usage.\n";

constexpr int kProgressDots = 50;
constexpr int kMaxInterval = 0x7FFF;

struct ApplyOptions {
  const char* password = nullptr;
  bool quiet = false;
  const char* paths[3] = {};
};

void ProgressDot() {
  fputc('.', stderr);
  fflush(stderr);
}

// Parses the arguments; returns -1 when they are usable, else the exit status.
int ParseOptions(int argc, char** argv, ApplyOptions* options) {
  int exitStatus;
  if (argc == 2 && HandleStandardOption(argv[1], kUsage, &exitStatus)) return exitStatus;
  int pathCount = 0;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (strcmp(argument, "--password") == 0) {
      if (i + 1 >= argc) return UsageError("apply", "--password needs a TEXT", kUsage);
      options->password = argv[++i];
    } else if (strcmp(argument, "--quiet") == 0) {
      options->quiet = true;
    } else if (argument[0] == '-' && argument[1] == '-') {
      fprintf(stderr, "zpf apply: unknown option '%s'\n", argument);
      return kExitUsage;
    } else if (pathCount < 3) {
      options->paths[pathCount++] = argument;
    } else {
      return UsageError("apply", "too many arguments", kUsage);
    }
  }
  if (pathCount != 3) return UsageError("apply", "expects PATCH, OLD and NEW", kUsage);
  return -1;
}

// About kProgressDots dots per file, whatever its block count.
int16_t ProgressInterval(const char* patchPath) {
  static ZPF_HEADINFO info;
  if (ZPF_ReadHead(patchPath, &info) != 1) return 1;
  uint32_t interval = info.blockCount / kProgressDots + 1;
  return int16_t(interval > kMaxInterval ? kMaxInterval : interval);
}

enum { kPatch, kOld, kNew };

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

int ReportFailure(const ApplyOptions& options, ZPF_STATUS status) {
  static const char* const kRoles[] = {"PATCH", "OLD", "NEW"};
  int file = FileOfStatus(status);
  fprintf(stderr, "zpf apply: %s '%s': %s (status %d)\n", kRoles[file], options.paths[file],
          ZPF_ErrorText(status), status);
  return kExitFailure;
}

struct FileCloser {
  void operator()(FILE* file) const { (void)fclose(file); }  // only files read
};

// The engine would find an existing NEW already patched, or refuse to create
// NEW over OLD or the patch; the tool writes a temporary instead, so it makes
// these tests itself, on the real NEW. ZPF_OK when none applies.
ZPF_STATUS CheckExistingNew(const ApplyOptions& options) {
  const char* newPath = options.paths[kNew];
  if (PlatformSameFile(options.paths[kOld], newPath) == 1) return ZPF_SAME_FILE;
  if (PlatformSameFile(options.paths[kPatch], newPath) == 1) return ZPF_CANT_CREATE_NEW;
  static ZPF_HEADINFO info;
  if (!PlatformPathExists(newPath) || ZPF_ReadHead(options.paths[kPatch], &info) != 1) return ZPF_OK;
  std::unique_ptr<FILE, FileCloser> patch(PlatformOpenFile(options.paths[kPatch], "rb"));
  uint8_t bytes[ZPF_HEADER_SIZE];
  if (!patch || fread(bytes, 1, sizeof bytes, patch.get()) != sizeof bytes) return ZPF_OK;
  ZPF_HEADER header;
  ZpfDecodeHeader(bytes, &header);
  return CrcOfFile(newPath) == header.newCrc ? ZPF_ALREADY_PATCHED : ZPF_OK;
}

}  // namespace

int RunApply(int argc, char** argv) {
  ApplyOptions options;
  int exitStatus = ParseOptions(argc, argv, &options);
  if (exitStatus >= 0) return exitStatus;

  if (options.password != nullptr) ZPF_SetPassword(options.password);
  bool progress = !options.quiet && IsTerminal(stderr);
  if (progress) ZPF_SetCallback(ProgressDot, ProgressInterval(options.paths[kPatch]));
  ZPF_STATUS status = CheckExistingNew(options);
  if (status != ZPF_OK) return ReportFailure(options, status);

  const std::string newPath = HostPathOf(options.paths[kNew]);
  const std::string temporary = newPath + ".zpf-apply-" + std::to_string(getpid());
  PlatformRemoveOnInterrupt(temporary);
  status = ZPF_Patch(options.paths[kPatch], options.paths[kOld], temporary.c_str());
  if (progress) fputc('\n', stderr);
  std::string error;
  bool placed = status == ZPF_OK && PlatformReplaceFile(temporary, newPath, &error);
  if (!placed) PlatformRemoveTree(temporary);
  PlatformKeepOnInterrupt(temporary);
  if (status != ZPF_OK) return ReportFailure(options, status);
  if (!placed) {
    fprintf(stderr, "zpf apply: NEW '%s': cannot put the result in place: %s\n", options.paths[kNew],
            error.c_str());
    return kExitFailure;
  }
  if (!options.quiet) puts(ZPF_ErrorText(status));
  return kExitOk;
}
