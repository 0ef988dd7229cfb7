// The recovery script: written before the installation begins and kept until
// the scripts are installed too, it copies each staged result and each
// exported script over its installed file from a command-line boot.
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
// A quote would end the quoting; no file name of the system holds one.
constexpr char UNQUOTABLE_CHARACTER = '"';

// A path as one command argument: as given, or in double quotes when it
// holds a special character; a percent sign doubled, since the command
// processor reads a single one as the start of a variable, even in quotes.
// Returns 0 when it cannot be written safely or does not fit.
int QuotePath(char* argument, size_t capacity, const char* path) {
  if (strchr(path, UNQUOTABLE_CHARACTER) != nullptr) return 0;
  const char* quote = strpbrk(path, SPECIAL_CHARACTERS) != nullptr ? "\"" : "";
  size_t used = 0;
  auto put = [&](char c) {
    if (used + 1 < capacity) argument[used] = c;
    ++used;
  };
  for (const char* q = quote; *q != '\0'; ++q) put(*q);
  for (const char* c = path; *c != '\0'; ++c) {
    put(*c);
    if (*c == '%') put('%');
  }
  for (const char* q = quote; *q != '\0'; ++q) put(*q);
  if (capacity > 0) argument[used < capacity ? used : capacity - 1] = '\0';
  return used < capacity;
}

// The arguments of one entry's lines: the staged result (COPY source and
// ERASE) and the installed file (COPY target), with room for every percent
// sign doubled and two quotes.
struct EntryArguments {
  char staged[2 * CCH_MAXPATH + 2];
  char installed[2 * CCH_MAXPATH + 2];
};

int PrepareEntry(EntryArguments* arguments, const char* installDir, const char* workDir, const char* name) {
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
  for (const CatalogueEntry& script : ScriptCatalogue) {
    if (!PrepareEntry(&arguments, installDir, workDir, script.Name)) return 0;
  }
  return 1;
}

void WriteEntryLines(FILE* script, const char* installDir, const char* workDir, const char* name) {
  EntryArguments arguments;
  PrepareEntry(&arguments, installDir, workDir, name);
  fprintf(script, "COPY %s %s\n", arguments.staged, arguments.installed);
  fprintf(script, "if errorlevel 1 goto error\n");
  fprintf(script, "ERASE %s\n\n", arguments.staged);
}

int RecoveryScriptPath(char* path, const char* installDir) {
  return JoinedPath(path, installDir, RECOVERY_SCRIPT_NAME);
}

// Writes the script's text into the file at path; 0 when it is not whole.
int WriteScriptText(const char* path, const char* installDir, const char* workDir) {
  FILE* script = PlatformOpenFile(path, "w");
  if (script == nullptr) return 0;
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (entry.ResourceId != 0) WriteEntryLines(script, installDir, workDir, entry.Name);
  }
  // The scripts too: the update is not done until they are in place.
  for (const CatalogueEntry& entry : ScriptCatalogue)
    WriteEntryLines(script, installDir, workDir, entry.Name);
  fprintf(script, "goto end\n\n");
  fprintf(script, ":error\n");
  fprintf(script, "echo.\n");
  fprintf(script, "echo Fatal error copying file occurred.\n");
  fprintf(script, "echo.\n\n");
  fprintf(script, ":end\n");
  bool whole = !ferror(script);
  return fclose(script) == 0 && whole;
}

}  // namespace

// The script is composed in the patched directory and copied into place in
// one step: a crash leaves the installation either without it or with all
// of it, on disk before the installation touches a file.
int WriteRecoveryScript(const char* installDir, const char* workDir) {
  char scriptPath[CCH_MAXPATH];
  if (!RecoveryScriptPath(scriptPath, installDir)) return 0;
  if (!AllEntriesWritable(installDir, workDir)) return 0;
  char composed[CCH_MAXPATH];
  if (!StagedPath(composed, workDir, RECOVERY_SCRIPT_NAME)) return 0;
  int written = WriteScriptText(composed, installDir, workDir) &&
                DosCopy(composed, scriptPath, DCPY_EXISTING) == NO_ERROR;
  DeleteLeftover(composed);
  return written;
}

void DeleteRecoveryScript(const char* installDir, const char* /*workDir*/) {
  char scriptPath[CCH_MAXPATH];
  if (RecoveryScriptPath(scriptPath, installDir)) DeleteLeftover(scriptPath);
}
