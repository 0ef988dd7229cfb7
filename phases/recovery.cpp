// The recovery script: after a failed installation it copies each staged
// result over its installed file from a command-line boot.
#include <cstdio>
#include <cstring>

#include "driver/level.h"
#include "driver/log.h"
#include "driver/paths.h"
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

// Characters that split or redirect a command line unless quoted.
constexpr const char* SPECIAL_CHARACTERS = " \t&|<>^(),;=";
// Characters that even quotes do not protect: a quote ends the quoting and a
// percent sign starts a variable.
constexpr const char* UNQUOTABLE_CHARACTERS = "\"%";

// A path as one command argument: as given, or in double quotes when it
// holds a special character. Returns 0 when it cannot be written safely.
int QuotePath(char* argument, size_t capacity, const char* path) {
  if (strpbrk(path, UNQUOTABLE_CHARACTERS) != nullptr) return 0;
  const char* quote = strpbrk(path, SPECIAL_CHARACTERS) != nullptr ? "\"" : "";
  int length = snprintf(argument, capacity, "%s%s%s", quote, path, quote);
  return length >= 0 && static_cast<size_t>(length) < capacity;
}

// The arguments of one entry's lines: the staged result (COPY source and
// ERASE) and the installed file (COPY target).
struct EntryArguments {
  char staged[CCH_MAXPATH + 2];
  char installed[CCH_MAXPATH + 2];
};

int PrepareEntry(EntryArguments* arguments, const char* installDir, const char* workDir,
                 const char* name) {
  char staged[CCH_MAXPATH];
  char installed[CCH_MAXPATH];
  return StagedPath(staged, workDir, name) && JoinedPath(installed, installDir, name) &&
         QuotePath(arguments->staged, sizeof arguments->staged, staged) &&
         QuotePath(arguments->installed, sizeof arguments->installed, installed);
}

// Every path the script would hold must be writable before the file is made.
int AllEntriesWritable(const char* installDir, const char* workDir) {
  EntryArguments arguments;
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (entry.ResourceId != 0 && !PrepareEntry(&arguments, installDir, workDir, entry.Name)) return 0;
  }
  return 1;
}

}  // namespace

void WriteRecoveryScript(const char* installDir, const char* workDir) {
  char scriptPath[CCH_MAXPATH];
  if (!FormatPath(scriptPath, "%s\\MENDRA%s.CMD", installDir, LEVEL_NUMBER)) return;
  if (!AllEntriesWritable(installDir, workDir)) {
    // A script from an earlier run would name other files; none is better.
    DosDelete(scriptPath);
    return;
  }
  FILE* script = PlatformOpenFile(scriptPath, "w");
  if (script == nullptr) return;

  EntryArguments arguments;
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (entry.ResourceId == 0) continue;
    PrepareEntry(&arguments, installDir, workDir, entry.Name);
    fprintf(script, "COPY %s %s\n", arguments.staged, arguments.installed);
    fprintf(script, "if errorlevel 1 goto error\n");
    fprintf(script, "ERASE %s\n\n", arguments.staged);
  }
  fprintf(script, "goto end\n\n");
  fprintf(script, ":error\n");
  fprintf(script, "echo.\n");
  fprintf(script, "echo Fatal error copying file occurred.\n");
  fprintf(script, "echo.\n\n");
  fprintf(script, ":end\n");
  fclose(script);
}
