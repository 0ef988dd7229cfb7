// zpf: inspects, applies and builds ZPF patch files.
#include <cstdio>
#include <cstring>

#include "tools/zpf/commands.h"

namespace {

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

constexpr Command kCommands[] = {
    {"info", RunInfo, "print a patch file's header fields and strings"},
    {"apply", RunApply, "apply a patch to OLD and write NEW"},
    {"diff", RunDiff, "build a patch that turns OLD into NEW"},
};

void PrintUsage(FILE* out) {
  fputs("Usage: zpf COMMAND [ARGUMENTS]\n       zpf --help | --version\n\nCommands:\n", out);
  for (const Command& command : kCommands) fprintf(out, "  %-7s %s\n", command.name, command.summary);
  fputs("\nzpf COMMAND --help describes a command.\n", out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (strcmp(argv[1], "--version") == 0) {
    PrintToolVersion(stdout);
    return kExitOk;
  }
  for (const Command& command : kCommands)
    if (strcmp(argv[1], command.name) == 0) return command.run(argc - 1, argv + 1);
  fprintf(stderr, "zpf: unknown command '%s'\n", argv[1]);
  PrintUsage(stderr);
  return kExitUsage;
}
