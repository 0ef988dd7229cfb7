// zpf apply [--password TEXT] [--quiet] PATCH OLD NEW
#include <cstring>

#include "tools/zpf/commands.h"
#include "zpf/zpf.h"

namespace {

constexpr const char* kUsage =
    "Usage: zpf apply [--password TEXT] [--quiet] PATCH OLD NEW\n"
    "Rebuilds NEW from OLD and the ZPF file PATCH and prints the engine's status.\n"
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

}  // namespace

int RunApply(int argc, char** argv) {
  ApplyOptions options;
  int exitStatus = ParseOptions(argc, argv, &options);
  if (exitStatus >= 0) return exitStatus;

  if (options.password != nullptr) ZPF_SetPassword(options.password);
  bool progress = !options.quiet && IsTerminal(stderr);
  if (progress) ZPF_SetCallback(ProgressDot, ProgressInterval(options.paths[0]));
  ZPF_STATUS status = ZPF_Patch(options.paths[0], options.paths[1], options.paths[2]);
  if (progress) fputc('\n', stderr);

  if (status != ZPF_OK) {
    fprintf(stderr, "zpf apply: %s (status %d)\n", ZPF_ErrorText(status), status);
    return kExitFailure;
  }
  if (!options.quiet) puts(ZPF_ErrorText(status));
  return kExitOk;
}
