// Support for the end-to-end suite: running the real packed utility as a
// child process, building the demo packages, and snapshots of folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

struct ChildSpec {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;  // added to a clean environment
  std::string input;                                     // standard input, then end of input
  fs::path cwd;
};

// Runs the child to its end. The environment is the test's own without any
// OS2_DRIVE_*, LIBPATH, BEGINLIBPATH or ENDLIBPATH, plus spec.env (which
// replaces a setting of the same name).
ChildResult RunChild(const ChildSpec& spec);

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& content);

// One entry of a folder snapshot.
struct TreeEntry {
  bool directory = false;
  std::string content;
  int64_t mtime = 0;        // seconds
  bool anyTime = false;     // expected entries only: the time is not checked
  bool anyContent = false;  // expected entries only: the content is not checked
  bool operator==(const TreeEntry&) const = default;
};
using Tree = std::map<std::string, TreeEntry>;  // relative path with '/', sorted

Tree Snapshot(const fs::path& root);
// Lists every difference, one a line; empty when the trees agree.
std::string CompareTrees(const Tree& expected, const Tree& actual);

// A demo package as demo/package.sh lays it out.
struct Package {
  fs::path dir;     // <id>.zpf and <id>.cmd
  fs::path source;  // old/, new/, patches.txt, scripts.txt
  fs::path exe;     // the packed utility
  std::set<int32_t> patched;
  std::map<int32_t, uint32_t> blockCount;  // of each patch
};

// Builds (or takes from the cache) the package in `out`; fails the calling
// test when the build fails.
bool BuildPackage(const fs::path& out, bool small, Package* package);
// Packs the files of `packageDir` into a copy of the utility at `exe` without
// the packer, which refuses a damaged package: the utility must still cope
// with a package that arrives damaged.
bool PackUnchecked(const fs::path& packageDir, const fs::path& exe);

// The little-endian 32-bit number at `at` (at + 4 <= bytes.size()).
uint32_t Le32At(const std::string& bytes, size_t at);

// Host name of a catalogue name: '\' becomes '/'.
std::string HostName(const char* name);
// Replaces the time stamp of each log header by "<time>".
std::string MaskTimestamps(const std::string& log);
