// mendra-pack: builds the utility that carries an update package.
//
//   mendra-pack [--stub STUB] --out OUT --old OLD --new NEW [--package DIR] [--jobs N] [--check]
//     the package from two installation trees (tools/pack/trees.h)
//   mendra-pack [--stub STUB] --out OUT DIR
//     the package from a folder of numbered resources ("1000.zpf", "10000.cmd")
//   mendra-pack --check UPDATE --old OLD --new NEW
//     proves an existing utility on a copy of OLD (tools/pack/check.h)
//   mendra-pack --list | --version | --help
//
// Every package is checked against the catalogues before anything is
// written. OUT is STUB (without a bundle it may carry) plus a bundle of the
// resources; it is written beside itself and renamed into place only when it
// is complete (and, with --check, proven). Without --stub, the stub
// installed with the packer (tools/pack/default_stub.h).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "phases/catalogue.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "tools/pack/check.h"
#include "tools/pack/default_stub.h"
#include "tools/pack/package.h"
#include "tools/pack/trees.h"

namespace {

constexpr int kExitUsage = 2;
constexpr unsigned kMaxJobs = 1024;

const char USAGE[] =
    "usage: mendra-pack [--stub STUB] --out OUT --old OLD --new NEW [--package DIR] [--jobs N] [--check]\n"
    "       mendra-pack [--stub STUB] --out OUT DIR\n"
    "       mendra-pack --check UPDATE --old OLD --new NEW\n"
    "       mendra-pack --list | --version | --help\n"
    "\n"
    "  --stub STUB    the utility's executable without resources (default: the\n"
    "                 stub installed with mendra-pack, or build/bin/mendra beside it)\n"
    "  --out OUT      the utility to write: STUB with the update package\n"
    "  --old OLD      installation tree of the released revision\n"
    "  --new NEW      installation tree of the next revision; a patch is made for\n"
    "                 each catalogue file that differs, the scripts are taken from NEW\n"
    "  --package DIR  also write the package (<id>.zpf, <id>.cmd) into DIR, which is\n"
    "                 created or must be empty\n"
    "  --jobs N       patches built at a time (default: all cores)\n"
    "  --check        run OUT with /U on a copy of OLD before it is kept; the result\n"
    "                 must equal NEW\n"
    "  DIR            a folder of numbered resources: 1000.zpf ... 10000.cmd ...\n"
    "  --check UPDATE the same check on an existing utility\n"
    "  --list         print the file and script catalogues, identifier<TAB>name\n"
    "\n"
    "Exit status: 0 success, 1 failure (nothing is written), 2 bad usage.\n";

struct Arguments {
  std::string stub, out, folder, oldTree, newTree, packageFolder, checkTarget;
  bool check = false;
  unsigned jobs = 0;
};

int Usage(const std::string& problem) {
  std::fprintf(stderr, "mendra-pack: %s\n%s", problem.c_str(), USAGE);
  return kExitUsage;
}

int List() {
  for (const CatalogueEntry& entry : FileCatalogue) std::printf("%d\t%s\n", entry.ResourceId, entry.Name);
  for (const CatalogueEntry& entry : ScriptCatalogue) std::printf("%d\t%s\n", entry.ResourceId, entry.Name);
  return 0;
}

bool ParseJobs(const char* text, unsigned* jobs) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || value < 1 || value > kMaxJobs) return false;
  *jobs = unsigned(value);
  return true;
}

// Returns -1 when the arguments are usable, else the exit status.
int Parse(int argc, char** argv, Arguments* a) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("mendra-pack %s\n", MENDRA_VERSION);
      return 0;
    }
    if (arg == "--list") return argc == 2 ? List() : Usage("--list takes nothing else");
    if (arg == "--check") {
      a->check = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') a->checkTarget = argv[++i];
      continue;
    }
    std::string* value = arg == "--stub"      ? &a->stub
                         : arg == "--out"     ? &a->out
                         : arg == "--old"     ? &a->oldTree
                         : arg == "--new"     ? &a->newTree
                         : arg == "--package" ? &a->packageFolder
                                              : nullptr;
    if (value != nullptr || arg == "--jobs") {
      if (i + 1 >= argc) return Usage(arg + (arg == "--jobs" ? " needs a number" : " needs a file name"));
      if (value != nullptr) {
        *value = argv[++i];
      } else if (!ParseJobs(argv[++i], &a->jobs)) {
        return Usage("--jobs takes a number from 1 to " + std::to_string(kMaxJobs));
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else if (a->folder.empty()) {
      a->folder = arg;
    } else {
      return Usage("only one folder of resources");
    }
  }
  bool trees = !a->oldTree.empty() || !a->newTree.empty();
  if (!a->checkTarget.empty()) {
    if (!a->stub.empty() || !a->out.empty() || !a->folder.empty() || !a->packageFolder.empty() ||
        a->jobs != 0)
      return Usage("--check UPDATE checks an existing utility: it takes only --old and --new");
    if (a->oldTree.empty() || a->newTree.empty()) return Usage("--check UPDATE needs --old and --new");
    return -1;
  }
  if (trees && !a->folder.empty()) return Usage("a folder of resources or --old and --new, not both");
  if (trees && (a->oldTree.empty() || a->newTree.empty())) return Usage("--old and --new go together");
  if (!trees && (a->check || !a->packageFolder.empty() || a->jobs != 0))
    return Usage("--check, --package and --jobs need --old and --new");
  if (a->out.empty() || (!trees && a->folder.empty()))
    return Usage("--out and a folder (or --old and --new) are needed");
  if (a->stub.empty()) {
    a->stub = DefaultStubPath();
    if (a->stub.empty()) return Usage("no stub installed beside mendra-pack: --stub is needed");
  }
  return -1;
}

// The stored size of the patch of a catalogue file in the packed image.
uint64_t StoredSize(const std::vector<uint8_t>& image, const std::string& name) {
  BundleView view;
  if (BundleOpen(image.data(), image.size(), &view) != BundleStatus::Ok) return 0;
  for (const CatalogueEntry& entry : FileCatalogue) {
    BundleEntry found;
    if (name == entry.Name && BundleFind(view, PACKAGE_RESOURCE_TYPE, uint32_t(entry.ResourceId), &found))
      return found.storedSize;
  }
  return 0;
}

void PrintTable(const TreeBuildResult& result, const Package& package, const std::vector<uint8_t>& image,
                size_t stubSize, double seconds) {
  std::printf("%-22s %10s %10s %9s %9s %5s %8s\n", "file", "OLD size", "NEW size", "patch", "stored", "block",
              "time");
  uint64_t oldTotal = 0, newTotal = 0, patchTotal = 0, storedTotal = 0;
  for (const PatchReport& row : result.patches) {
    uint64_t stored = StoredSize(image, row.name);
    std::printf("%-22s %10llu %10llu %9llu %9llu %5d %7.2fs\n", row.name.c_str(),
                (unsigned long long)row.oldSize, (unsigned long long)row.newSize,
                (unsigned long long)row.patchSize, (unsigned long long)stored, row.blockSize, row.seconds);
    oldTotal += row.oldSize;
    newTotal += row.newSize;
    patchTotal += row.patchSize;
    storedTotal += stored;
  }
  std::printf("%-22s %10llu %10llu %9llu %9llu %5s %7.2fs\n", "total", (unsigned long long)oldTotal,
              (unsigned long long)newTotal, (unsigned long long)patchTotal, (unsigned long long)storedTotal,
              "", seconds);
  std::printf("%zu patched, %d unchanged, %d in neither tree; %zu resources in all\n", result.patches.size(),
              result.unchanged, result.absent, package.size());
  std::printf(
      "the utility: %zu bytes (%zu-byte stub, %zu bytes of resources), %.1f%% of NEW's %llu bytes in the "
      "patched files\n",
      image.size(), stubSize, image.size() - stubSize,
      newTotal > 0 ? 100.0 * double(image.size()) / double(newTotal) : 0.0, (unsigned long long)newTotal);
}

// Writes OUT from the packed image; with `check`, only once the utility has
// turned a copy of OLD into NEW.
int WriteUtility(const Arguments& a, const Package& package, const std::vector<uint8_t>& image,
                 size_t stubSize) {
  std::string temporary;
  if (!WriteTemporaryExecutable(a.out, image, &temporary)) return 1;
  bool proven = !a.check || CheckUtility(temporary, a.out, a.oldTree, a.newTree);
  if (!FinishTemporary(temporary, a.out, proven)) {
    if (!proven) Fail("'" + a.out + "' was not written");
    return 1;
  }
  std::printf("mendra-pack: wrote '%s': %zu-byte stub and %zu resources, %zu bytes\n", a.out.c_str(),
              stubSize, package.size(), image.size());
  return 0;
}

int PackFolder(const Arguments& a) {
  Package package;
  if (!ReadPackageFolder(a.folder, &package) || !ReportPackageFaults(package, "'" + a.folder + "'")) return 1;
  std::vector<uint8_t> image;
  size_t stubSize = 0;
  if (!BuildUtilityImage(a.stub, package, &image, &stubSize)) return 1;
  return WriteUtility(a, package, image, stubSize);
}

int PackTrees(const Arguments& a) {
  auto start = std::chrono::steady_clock::now();
  TreeBuildOptions options;
  options.oldTree = a.oldTree;
  options.newTree = a.newTree;
  options.jobs = a.jobs != 0 ? a.jobs : std::max(1u, std::thread::hardware_concurrency());
  options.progress = PlatformIsTerminal(stderr) == 1;
  Package package;
  TreeBuildResult result;
  if (!BuildPackageFromTrees(options, &package, &result) ||
      !ReportPackageFaults(package, "built from the trees"))
    return 1;
  if (!a.packageFolder.empty() && !WritePackageFolder(a.packageFolder, package)) return 1;
  std::vector<uint8_t> image;
  size_t stubSize = 0;
  if (!BuildUtilityImage(a.stub, package, &image, &stubSize)) return 1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintTable(result, package, image, stubSize, seconds);
  return WriteUtility(a, package, image, stubSize);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  int status = Parse(argc, argv, &a);
  if (status >= 0) return status;
  if (!a.checkTarget.empty()) return CheckUtility(a.checkTarget, a.checkTarget, a.oldTree, a.newTree) ? 0 : 1;
  return a.folder.empty() ? PackTrees(a) : PackFolder(a);
}
