// mendra-pack: builds the utility that carries an update package.
//
//   mendra-pack [--stub STUB] --out OUT --old OLD --new NEW [--package DIR] [--jobs N]
//               [--plan-for raw|compressed] [--check]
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
#include "platform/tool_host.h"
#include "tools/common/options.h"
#include "tools/pack/check.h"
#include "tools/pack/default_stub.h"
#include "tools/pack/package.h"
#include "tools/pack/timeline.h"
#include "tools/pack/trees.h"

namespace {

constexpr int kExitUsage = 2;
constexpr unsigned kMaxJobs = 1024;

const char USAGE[] =
    "usage: mendra-pack [--stub STUB] --out OUT --old OLD --new NEW [--package DIR] [--jobs N]\n"
    "                   [--plan-for raw|compressed] [--check]\n"
    "       mendra-pack [--stub STUB] --out OUT DIR\n"
    "       mendra-pack --check UPDATE --old OLD --new NEW\n"
    "       mendra-pack --list | --version | --help\n"
    "\n"
    "  --stub STUB       the utility's executable without resources (default: the\n"
    "                    stub installed with mendra-pack, or build/bin/mendra beside it)\n"
    "  -o, --out OUT     the utility to write: STUB with the update package\n"
    "  --old OLD         installation tree of the released revision\n"
    "  --new NEW         installation tree of the next revision; a patch is made for\n"
    "                    each catalogue file that differs, the scripts are taken from NEW\n"
    "  --package DIR     also write the package (<id>.zpf, <id>.cmd) into DIR, which is\n"
    "                    created or must be empty\n"
    "  -j, --jobs N      patches built at a time (default: all cores)\n"
    "  --plan-for raw|compressed\n"
    "                    plan each patch for its size as stored, compressed (default),\n"
    "                    or for its raw size (faster)\n"
    "  --check           run OUT with /U on a copy of OLD before it is kept; the result\n"
    "                    must equal NEW\n"
    "  -f, --force       replace an existing OUT\n"
    "  -q, --quiet       show no progress and print nothing on success but warnings\n"
    "  DIR               a folder of numbered resources: 1000.zpf ... 10000.cmd ...\n"
    "  --check UPDATE    the same check on an existing utility (also --check=UPDATE)\n"
    "  --list            print the file and script catalogues, identifier<TAB>name\n"
    "\n"
    "Exit status: 0 success, 1 failure (nothing is written), 2 bad usage.\n";

struct Arguments {
  std::string stub, out, folder, oldTree, newTree, packageFolder, checkTarget;
  bool check = false;
  bool force = false;
  bool quiet = false;
  unsigned jobs = 0;
  const char* planFor = nullptr;
};

enum OptionId {
  kStub,
  kOut,
  kOld,
  kNew,
  kPackage,
  kJobs,
  kPlanFor,
  kCheck,
  kForce,
  kQuiet,
  kList,
  kHelp,
  kVersion
};

constexpr ToolOption kOptions[] = {
    {"stub", '\0', OptionValue::Required, kStub},
    {"out", 'o', OptionValue::Required, kOut},
    {"old", '\0', OptionValue::Required, kOld},
    {"new", '\0', OptionValue::Required, kNew},
    {"package", '\0', OptionValue::Required, kPackage},
    {"jobs", 'j', OptionValue::Required, kJobs},
    {"plan-for", '\0', OptionValue::Required, kPlanFor},
    {"check", '\0', OptionValue::Optional, kCheck},
    {"force", 'f', OptionValue::None, kForce},
    {"quiet", 'q', OptionValue::None, kQuiet},
    {"list", '\0', OptionValue::None, kList},
    {"help", 'h', OptionValue::None, kHelp},
    {"version", '\0', OptionValue::None, kVersion},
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

// Takes one option or operand; returns -1 to go on, else the exit status.
int TakeArgument(const ParsedArgument& argument, size_t count, Arguments* a) {
  std::string* const values[] = {&a->stub, &a->out, &a->oldTree, &a->newTree, &a->packageFolder};
  switch (argument.id) {
    case kHelp:
      std::fputs(USAGE, stdout);
      return 0;
    case kVersion:
      std::printf("mendra-pack %s\n", MENDRA_VERSION);
      return 0;
    case kList:
      return count == 1 ? List() : Usage("--list takes nothing else");
    case kStub:
    case kOut:
    case kOld:
    case kNew:
    case kPackage:
      if (IsStandardStreamName(argument.value))
        return Usage(argument.spelling + " '-': standard input or output is not supported; name a file");
      *values[argument.id] = argument.value;
      return -1;
    case kJobs:
      if (!ParseJobs(argument.value, &a->jobs))
        return Usage("--jobs takes a number from 1 to " + std::to_string(kMaxJobs));
      return -1;
    case kPlanFor:
      if (std::strcmp(argument.value, "raw") != 0 && std::strcmp(argument.value, "compressed") != 0)
        return Usage("--plan-for takes 'raw' or 'compressed'");
      a->planFor = argument.value;
      return -1;
    case kCheck:
      a->check = true;
      if (argument.value != nullptr) a->checkTarget = argument.value;
      return -1;
    case kForce:
      a->force = true;
      return -1;
    case kQuiet:
      a->quiet = true;
      return -1;
    default:
      if (IsStandardStreamName(argument.value))
        return Usage("'-': standard input or output is not supported; name a folder");
      if (!a->folder.empty()) return Usage("only one folder of resources");
      a->folder = argument.value;
      return -1;
  }
}

// Returns -1 when the arguments are usable, else the exit status.
int Parse(int argc, char** argv, Arguments* a) {
  std::vector<ParsedArgument> arguments;
  std::string error;
  if (!ReadCommandLine(argc, argv, kOptions, std::size(kOptions), &arguments, &error)) return Usage(error);
  for (const ParsedArgument& argument : arguments) {
    int status = TakeArgument(argument, arguments.size(), a);
    if (status >= 0) return status;
  }
  bool trees = !a->oldTree.empty() || !a->newTree.empty();
  // `--check UPDATE --old OLD --new NEW`: the one operand is the utility.
  if (a->check && a->checkTarget.empty() && a->out.empty() && trees && !a->folder.empty()) {
    a->checkTarget = a->folder;
    a->folder.clear();
  }
  if (!a->checkTarget.empty()) {
    if (!a->stub.empty() || !a->out.empty() || !a->folder.empty() || !a->packageFolder.empty() ||
        a->jobs != 0 || a->planFor || a->force)
      return Usage("--check UPDATE checks an existing utility: it takes only --old and --new");
    if (a->oldTree.empty() || a->newTree.empty()) return Usage("--check UPDATE needs --old and --new");
    return -1;
  }
  if (trees && !a->folder.empty()) return Usage("a folder of resources or --old and --new, not both");
  if (trees && (a->oldTree.empty() || a->newTree.empty())) return Usage("--old and --new go together");
  if (!trees && (a->check || !a->packageFolder.empty() || a->jobs != 0 || a->planFor))
    return Usage("--check, --package, --jobs and --plan-for need --old and --new");
  if (a->out.empty() || (!trees && a->folder.empty()))
    return Usage("--out and a folder (or --old and --new) are needed");
  if (a->stub.empty()) {
    a->stub = DefaultStubPath();
    if (a->stub.empty()) return Usage("no stub installed beside mendra-pack: --stub is needed");
  }
  return -1;
}

// A patch of 90% or more of its NEW file: the file changed almost everywhere
// (another build, compressed content), which is worth a look.
bool NearlyWhole(const PatchReport& row) { return row.newSize > 0 && row.patchSize * 10 >= row.newSize * 9; }

// The stored size of the patch of a catalogue file in the packed image.
uint64_t StoredSize(const Package& package, const std::string& name) {
  for (const CatalogueEntry& entry : FileCatalogue) {
    auto found = package.find(uint32_t(entry.ResourceId));
    if (name == entry.Name && found != package.end()) return found->second.stored.storedSize;
  }
  return 0;
}

void PrintTable(const TreeBuildResult& result, const Package& package, const UtilityImage& image,
                double seconds) {
  bool nearlyWhole = false;
  std::printf("%-22s %10s %10s %9s %9s %5s %8s\n", "file", "OLD size", "NEW size", "patch", "stored", "block",
              "time");
  uint64_t oldTotal = 0, newTotal = 0, patchTotal = 0, storedTotal = 0;
  for (const PatchReport& row : result.patches) {
    uint64_t stored = StoredSize(package, row.name);
    std::printf("%-22s %10llu %10llu %9llu %9llu %5d %7.2fs%s\n", row.name.c_str(),
                (unsigned long long)row.oldSize, (unsigned long long)row.newSize,
                (unsigned long long)row.patchSize, (unsigned long long)stored, row.blockSize, row.seconds,
                NearlyWhole(row) ? " *" : "");
    nearlyWhole = nearlyWhole || NearlyWhole(row);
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
      "the utility: %llu bytes (%llu-byte stub, %llu bytes of resources), %.1f%% of NEW's %llu bytes in the "
      "patched files\n",
      (unsigned long long)image.size, (unsigned long long)image.stubSize,
      (unsigned long long)(image.size - image.stubSize),
      newTotal > 0 ? 100.0 * double(image.size) / double(newTotal) : 0.0, (unsigned long long)newTotal);
  if (nearlyWhole)
    std::printf("* the patch is 90%% or more of its NEW file: the file changed almost everywhere\n");
}

// What the run shows besides warnings and errors.
CheckDisplay ShowOf(const Arguments& a) {
  CheckDisplay show;
  show.progress = !a.quiet && PlatformIsTerminal(stderr) == 1;
  show.success = !a.quiet;
  return show;
}

// An existing OUT is refused before any work; the final rename refuses one
// that appears meanwhile.
bool RefuseExistingOut(const Arguments& a) {
  if (a.force || PlatformPathKind(a.out.c_str()) == PathKind::Missing) return false;
  Fail("OUT '" + a.out + "' exists; -f or --force replaces it");
  return true;
}

// The spool beside OUT. False after printing why.
bool OpenSpool(const Arguments& a, Spool* spool) {
  std::string error;
  if (spool->Open(a.out, &error)) return true;
  Fail("cannot write '" + a.out + "': " + error);
  return false;
}

// Writes OUT from the spooled package; with `check`, only once the utility
// has turned a copy of OLD into NEW. The table is printed first (tree builds
// only), as it was before the image was written.
int WriteUtility(const Arguments& a, const Package& package, Spool* spool, const TreeBuildResult* result,
                 std::chrono::steady_clock::time_point start) {
  std::string temporary;
  UtilityImage image;
  if (!WriteUtilityImage(a.stub, package, spool, a.out, &temporary, &image)) return 1;
  TimelineMark("utility written");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result != nullptr && !a.quiet) PrintTable(*result, package, image, seconds);
  bool proven = !a.check || CheckUtility(temporary, a.out, a.oldTree, a.newTree, ShowOf(a));
  if (a.check) TimelineMark("utility checked");
  if (!FinishTemporary(temporary, a.out, proven, a.force)) {
    if (!proven) Fail("'" + a.out + "' was not written");
    return 1;
  }
  if (a.quiet) return 0;
  std::printf("mendra-pack: wrote '%s': %llu-byte stub and %zu resources, %llu bytes\n", a.out.c_str(),
              (unsigned long long)image.stubSize, package.size(), (unsigned long long)image.size);
  return 0;
}

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

int PackFolder(const Arguments& a) {
  auto start = std::chrono::steady_clock::now();
  Package package;
  Spool spool;
  if (RefuseExistingOut(a)) return 1;
  if (!ReadPackageFolder(a.folder, &package) || !ReportPackageFaults(package, "'" + a.folder + "'")) return 1;
  if (!OpenSpool(a, &spool) || !SpoolPackage(&package, &spool, Cores())) return 1;
  return WriteUtility(a, package, &spool, nullptr, start);
}

int PackTrees(const Arguments& a) {
  if (RefuseExistingOut(a)) return 1;
  auto start = std::chrono::steady_clock::now();
  TimelineMark("begun");
  TreeBuildOptions options;
  options.oldTree = a.oldTree;
  options.newTree = a.newTree;
  options.jobs = a.jobs != 0 ? a.jobs : Cores();
  options.progress = ShowOf(a).progress;
  options.planForStored = a.planFor == nullptr || std::strcmp(a.planFor, "raw") != 0;
  Package package;
  TreeBuildResult result;
  Spool spool;
  if (!OpenSpool(a, &spool) || !BuildPackageFromTrees(options, &spool, &package, &result)) return 1;
  if (result.patches.empty())
    Fail("OLD and NEW hold the same product files: the update would carry no patch");
  if (!ReportPackageFaults(package, "built from the trees")) return 1;
  if (!SpoolPackage(&package, &spool, options.jobs)) return 1;
  TimelineMark("package stored");
  if (!a.packageFolder.empty() && !WritePackageFolder(a.packageFolder, package, &spool)) return 1;
  return WriteUtility(a, package, &spool, &result, start);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  int status = Parse(argc, argv, &a);
  if (status >= 0) return status;
  if (!a.checkTarget.empty())
    return CheckUtility(a.checkTarget, a.checkTarget, a.oldTree, a.newTree, ShowOf(a)) ? 0 : 1;
  return a.folder.empty() ? PackTrees(a) : PackFolder(a);
}
