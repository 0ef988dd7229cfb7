// Option handling shared by the zpf commands.
#include <cstring>

#include "platform/files.h"
#include "platform/tool_host.h"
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

namespace {

// A path that the drive mapping would give back as it is, once it is known
// to exist as written: no drive letter, no backslash, no ".." (which a
// rooted path takes one step up in its text, not through a link).
bool IsPlainHostPath(const char* path) {
  if (path[0] == '\0' || path[1] == ':' || strchr(path, '\\') != nullptr) return false;
  for (const char* name = path; *name != '\0';) {
    size_t length = strcspn(name, "/");
    if (length == 2 && name[0] == '.' && name[1] == '.') return false;
    name += length;
    name += strspn(name, "/");
  }
  return true;
}

}  // namespace

std::string HostPathOf(const char* path) {
  // An existing path, every name in it exact, is what the mapping finds too;
  // one look at it spares a look at every folder on the way.
  if (IsPlainHostPath(path) && PlatformPathIsThere(path)) return path;
  char host[4096];
  return Os2PathToHost(path, host, sizeof host) == NO_ERROR ? std::string(host) : std::string(path);
}
