/*
 * Support for the end-to-end tests. RunChild forks and execs a built program with temporary files
 * as its standard streams and returns its status and output. Snapshot and CompareTrees record a
 * folder and report how it differs from an expected tree. BuildPackage runs the demo packaging
 * script through RunChild and reads back the patched resource ids, while PackUnchecked appends a
 * bundle of a package folder to the built mendra image without that script.
 */
#include "tests/e2e/e2e_support.h"

#include "platform/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace {

// Drive mappings and library paths are dropped from the inherited environment, so a child sees
// them only when spec.env sets them.
bool IsHostSetting(const char* entry) {
  static const char* const kPrefixes[] = {"OS2_DRIVE_", "LIBPATH=", "BEGINLIBPATH=", "ENDLIBPATH="};
  for (const char* prefix : kPrefixes)
    if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

// mkstemp creates the file and fills the X's; the descriptor is closed at once because the child
// reopens the file by name.
std::string TempFile(const char* role) {
  std::string path = (fs::temp_directory_path() / (std::string("e2e-") + role + "-XXXXXX")).string();
  int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

}  // namespace

// Little-endian: bytes 01 02 03 04 at `at` give 0x04030201; the caller must ensure four bytes
// exist from `at`.
uint32_t Le32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

ChildResult RunChild(const ChildSpec& spec) {
  ChildResult result;
  std::string inPath = TempFile("in"), outPath = TempFile("out"), errPath = TempFile("err");
  WriteFile(inPath, spec.input);
  std::vector<std::string> envText;
  // A setting of spec.env takes the place of the test's own of that name.
  auto overridden = [&spec](const char* entry) {
    for (const auto& [name, value] : spec.env)
      if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!IsHostSetting(*e) && !overridden(*e)) envText.push_back(*e);
  for (const auto& [name, value] : spec.env) envText.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  // argv points into the local copy args, which must live until execve.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Flushing every stdio stream before fork keeps buffered output from being written by both
  // parent and child.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
    int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
    // Exit 126 means the child could not set up its streams or working folder; 127 below means
    // execve returned.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    // A child killed by a signal reports 128 plus the signal number; if fork or waitpid fails,
    // result.status keeps its default.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  // Scratch files: one left behind costs nothing.
  (void)std::remove(inPath.c_str());
  (void)std::remove(outPath.c_str());
  (void)std::remove(errPath.c_str());
  return result;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

Tree Snapshot(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  if (!fs::exists(root, ec)) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    TreeEntry entry;
    struct stat st {};
    // lstat does not follow links; entries it cannot read are left out of the tree.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    entry.directory = S_ISDIR(st.st_mode);
    // Folders get time 0, and CompareTrees never compares their times.
    entry.mtime = entry.directory ? 0 : static_cast<int64_t>(st.st_mtime);
    if (!entry.directory) entry.content = ReadFile(it->path());
    // Keys are relative to root with forward slashes, such as "old/A.DLL".
    tree[fs::relative(it->path(), root).generic_string()] = entry;
  }
  return tree;
}

std::string CompareTrees(const Tree& expected, const Tree& actual) {
  std::string report;
  for (const auto& [path, want] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      report += "missing: " + path + "\n";
      continue;
    }
    const TreeEntry& got = found->second;
    if (want.directory != got.directory) {
      report += (want.directory ? "not a folder: " : "not a file: ") + path + "\n";
    } else if (!want.anyContent && want.content != got.content) {
      report += "content differs: " + path + "\n";
    } else if (!want.directory && !want.anyTime && want.mtime != got.mtime) {
      report += "modification time differs: " + path + " (" + std::to_string(got.mtime) + ", expected " +
                std::to_string(want.mtime) + ")\n";
    }
  }
  // A second pass reports paths present only in actual; an empty report means the trees match.
  for (const auto& [path, got] : actual)
    if (expected.find(path) == expected.end()) report += "unexpected: " + path + "\n";
  return report;
}

bool BuildPackage(const fs::path& out, bool small, Package* package) {
  ChildSpec spec;
  spec.argv = {"/bin/bash", E2E_SOURCE_DIR "/demo/package.sh", E2E_BUILD_DIR, out.string()};
  if (small) spec.argv.push_back("--small");
  ChildResult r = RunChild(spec);
  if (r.status != 0) {
    std::fprintf(stderr, "demo/package.sh failed (%d):\n%s%s", r.status, r.out.c_str(), r.err.c_str());
    return false;
  }
  package->dir = out / "package";
  package->source = out / "source";
  package->exe = out / "mendra-demo";
  std::istringstream patches(ReadFile(package->source / "patches.txt"));
  std::string line;
  while (std::getline(patches, line)) {
    // strtol reads the leading decimal id and stops at the tab.
    int32_t id = static_cast<int32_t>(std::strtol(line.c_str(), nullptr, 10));
    package->patched.insert(id);
    std::string zpf = ReadFile(package->dir / (std::to_string(id) + ".zpf"));
    package->blockCount[id] = zpf.size() >= 128 ? Le32At(zpf, 0x33) : 0;
  }
  // Fails when patches.txt lists no patch.
  return !package->patched.empty();
}

bool PackUnchecked(const fs::path& packageDir, const fs::path& exe) {
  std::string image = ReadFile(E2E_BUILD_DIR "/bin/mendra");
  std::map<uint32_t, std::string> files;
  for (const auto& entry : fs::directory_iterator(packageDir))
    files[uint32_t(std::stoul(entry.path().filename().string()))] = ReadFile(entry.path());
  std::vector<BundleResource> resources;
  for (const auto& [id, bytes] : files)
    resources.push_back({256, id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  std::vector<uint8_t> bundle;
  if (!BundleBuild(resources.data(), resources.size(), &bundle)) return false;
  WriteFile(exe, image + std::string(bundle.begin(), bundle.end()));
  // Adds owner read, write and execute so the packed file can be run.
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
  return true;
}

std::string HostName(const char* name) {
  std::string host = name;
  for (char& c : host)
    if (c == '\\') c = '/';
  return host;
}

std::string MaskTimestamps(const std::string& log) {
  static const std::regex kStamp(R"(processing started at \d\d-\d\d-\d\d\d\d \d\d:\d\d:\d\d:\d\d)");
  return std::regex_replace(log, kStamp, "processing started at <time>");
}
