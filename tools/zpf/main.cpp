// zpf: inspects, applies and builds ZPF patch files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tools/zpf/commands.h"

// The allocation functions here, beside the code that calls them: the
// library's own lie on pages of their own, each a page fault at every start.
// They behave as the library's do (bad_alloc when memory runs out, which the
// nothrow forms turn into nullptr). The sanitizers bring their own.
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t size) {
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) std::__throw_bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#endif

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
