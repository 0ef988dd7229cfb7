// Building the update package from two installation trees: the released
// revision (OLD) and the next one (NEW).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/pack/package.h"

// The files of a tree by their name relative to its root, in lower case with
// `/` between folders ("vntback/vbkcore.dll"): names match without regard to
// case, as the utility finds them.
struct TreeFile {
  std::string hostPath;
  std::string relative;  // as spelt in the tree
};
typedef std::map<std::string, TreeFile> TreeIndex;

// Indexes every regular file below root. False after printing why (an
// unreadable folder, two names that differ only in case); `role` ("OLD",
// "NEW") names the tree in messages.
bool IndexTree(const std::string& root, const char* role, TreeIndex* index);

// The index key of a catalogue name ("VNTBACK\VBKCORE.DLL").
std::string CatalogueKey(const char* name);

struct TreeBuildOptions {
  std::string oldTree, newTree;
  unsigned jobs = 1;
  bool progress = false;
  // Patches planned for their size as the bundle stores them (compressed),
  // not for their raw size.
  bool planForStored = true;
};

// One patched file, for the closing table.
struct PatchReport {
  std::string name;  // catalogue name
  uint64_t oldSize = 0, newSize = 0, patchSize = 0;
  int blockSize = 0;
  double seconds = 0;
};

struct TreeBuildResult {
  std::vector<PatchReport> patches;  // catalogue order
  int unchanged = 0;                 // in both trees, identical
  int absent = 0;                    // in neither tree
};

// For each FileCatalogue entry: a verified ZPF patch when both trees hold it
// and it differs (carrying NEW's modification time), nothing when it is
// identical or in neither tree, an error when only one tree holds it. Each
// script comes from NEW. Files of NEW that no catalogue names are listed as
// a warning. Patches are built on `jobs` threads and spooled as each is
// proven; the scripts are held in memory. False after printing every error.
bool BuildPackageFromTrees(const TreeBuildOptions& options, Spool* spool, Package* package,
                           TreeBuildResult* result);
