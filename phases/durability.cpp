// The flushes that make the update durable. The backup copies, staged
// results and exported scripts are written without a flush; one barrier
// makes them all durable before the recovery script is put in place and the
// installation begins. Each installed file is flushed before its rename,
// and the installation's folders once, after the last script is installed
// and before the recovery script goes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/log.h"
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

// Length of the folder part of a path: up to its last separator.
size_t FolderLength(const char* path) {
  const char* last = nullptr;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/') last = c;
  }
  return last == nullptr ? 0 : static_cast<size_t>(last - path);
}

// The folders whose names must be made durable, each flushed once: those of
// the files noted, told apart by the text of their paths (every path of a
// run is composed from the same installation and work folders).
class FolderFlushes {
 public:
  // Notes the folder of path; 0 when a folder flushed at once (the table
  // is full) fails.
  int Note(const char* path) {
    size_t length = FolderLength(path);
    for (int i = 0; i < count_; ++i) {
      if (FolderLength(files_[i]) == length && strncmp(files_[i], path, length) == 0) return 1;
    }
    if (count_ == CAPACITY) return Flush(path);
    snprintf(files_[count_], CCH_MAXPATH, "%s", path);
    ++count_;
    return 1;
  }

  // Flushes every folder noted; 0 at the first that fails.
  int FlushAll() const {
    for (int i = 0; i < count_; ++i) {
      if (!Flush(files_[i])) return 0;
    }
    return 1;
  }

 private:
  static int Flush(const char* file) {
    if (PlatformFlushFolderOf(file) == 0) return 1;
    LogPrintf("\nFatal Error.  Could not write directory %.*s to disk.\n",
              static_cast<int>(FolderLength(file)), file);
    return 0;
  }

  static constexpr int CAPACITY = 8;
  char files_[CAPACITY][CCH_MAXPATH] = {};  // a file in each folder
  int count_ = 0;
};

// Flushes a file the run wrote, if it is there (a patch that found nothing
// to build leaves no staged result, a file not installed no backup copy),
// and notes its folder. 0 when it cannot be flushed.
int FlushWritten(const char* path, FolderFlushes* folders) {
  if (PlatformFlushFileData(path) != 0) {
    if (errno == ENOENT) return 1;
    LogPrintf("\nFatal Error.  Could not write file %s to disk.\n", path);
    return 0;
  }
  return folders->Note(path);
}

int FlushBackups(const char* workDir, FolderFlushes* folders) {
  char path[CCH_MAXPATH];
  auto flush = [&](const char* name) {
    if (!JoinedPath(path, workDir, name)) {
      ReportPathTooLong(workDir, name);
      return 0;
    }
    return FlushWritten(path, folders);
  };
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (!flush(entry.Name)) return 0;
  }
  for (const CatalogueEntry& script : ScriptCatalogue) {
    if (!flush(script.Name)) return 0;
  }
  return 1;
}

// The staged results and the exported scripts: what the recovery script
// copies.
int FlushStaged(const char* workDir, FolderFlushes* folders) {
  char path[CCH_MAXPATH];
  auto flush = [&](const char* name) {
    if (!StagedPath(path, workDir, name)) {
      ReportPathTooLong(workDir, name);
      return 0;
    }
    return FlushWritten(path, folders);
  };
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (entry.ResourceId != 0 && !flush(entry.Name)) return 0;
  }
  for (const CatalogueEntry& script : ScriptCatalogue) {
    if (!flush(script.Name)) return 0;
  }
  return 1;
}

}  // namespace

int FlushWorkFiles(const char* /*installDir*/, const char* workDir) {
  FolderFlushes folders;
  return FlushBackups(workDir, &folders) && FlushStaged(workDir, &folders) && folders.FlushAll();
}

// Every installed file was flushed before its rename; the renames are
// durable once the folders that hold them are.
int FlushInstalledFolders(const char* installDir, const char* /*workDir*/) {
  FolderFlushes folders;
  char path[CCH_MAXPATH];
  auto note = [&](const char* name) {
    if (JoinedPath(path, installDir, name)) return folders.Note(path);
    ReportPathTooLong(installDir, name);
    return 0;
  };
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (entry.ResourceId != 0 && !note(entry.Name)) return 0;
  }
  for (const CatalogueEntry& script : ScriptCatalogue) {
    if (!note(script.Name)) return 0;
  }
  return folders.FlushAll();
}
