// Option handling shared by the zpf commands.
#include <cstring>

#include "platform/files.h"
#include "tools/zpf/commands.h"

void PrintToolVersion(FILE* out) { fprintf(out, "zpf %s\n", MENDRA_VERSION); }

int ShowHelpOrVersion(bool help, const char* usage) {
  if (help)
    fputs(usage, stdout);
  else
    PrintToolVersion(stdout);
  return kExitOk;
}

int UsageError(const char* command, const char* message, const char* usage) {
  fprintf(stderr, "zpf %s: %s\n%s", command, message, usage);
  return kExitUsage;
}

// The tool's one question to the host: the product code learns nothing of
// terminals, so there is no platform service for it.
bool IsTerminal(FILE* stream) { return PlatformIsTerminal(stream) == 1; }

std::string HostPathOf(const char* path) {
  char host[4096];
  return Os2PathToHost(path, host, sizeof host) == NO_ERROR ? std::string(host) : std::string(path);
}
