// demo-gen: writes the demo package's two revisions of the product.
//
//   demo-gen --out DIR [--small | --megabytes N]
//
// The product files and scripts are those of the utility's catalogues
// (FileCatalogue, ScriptCatalogue). Into DIR it writes
//   old/      the installation at the old revision: all product files and scripts
//   new/      the same installation at the new revision
//   patches.txt  identifier TAB name of each product file that has a patch
//   scripts.txt  identifier TAB name of each script
// Catalogue names use `\`; on disk the VNTBACK group lies in old/VNTBACK/.
// --megabytes N scales every product file so that old/ holds about N MB (the
// benchmarks' large installation).
// The output depends only on the catalogues and the options: the seed is fixed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo/generator.h"
#include "phases/catalogue.h"

namespace {

constexpr uint64_t kSeed = 0x4D454E4452413135ull;

// Product files that the package carries a patch for.
const int32_t kPatched[] = {1000, 1002, 1003, 1005, 1006, 1008, 1009, 1010, 1012, 1013, 1014, 1015,
                            1016, 1017, 1018, 1019, 2000, 2001, 2002, 2003, 4000, 4001, 4003, 4005,
                            4010, 4011, 4015, 4017, 4019, 4021, 4027, 4028, 5000, 5002};

struct Entry {
  int32_t id;
  std::string name;
};

bool IsPatched(int32_t id) {
  for (int32_t p : kPatched)
    if (p == id) return true;
  return false;
}

void ReadCatalogues(std::vector<Entry>& files, std::vector<Entry>& scripts) {
  for (const CatalogueEntry& e : FileCatalogue) files.push_back({e.ResourceId, e.Name});
  for (const CatalogueEntry& e : ScriptCatalogue) scripts.push_back({e.ResourceId, e.Name});
}

std::string HostName(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

bool WriteFile(const std::filesystem::path& path, const Bytes& content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "demo-gen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Sizes from a few KB to a few MB; the product module and the main program
// are the large ones. --small keeps every file under about 6 KB for tests.
uint32_t SizeOf(Rng& rng, const Entry& e, bool small) {
  FileKind kind = KindOfName(e.name);
  if (small) return 600 + rng.Below(kind == FileKind::Module ? 5000 : 2500);
  if (e.name == "VNTLCOMN.DLL") return 2400 * 1024;
  if (e.name == "VINTREL.EXE") return 1700 * 1024;
  uint32_t top = kind == FileKind::Module                                  ? 8
                 : kind == FileKind::Filter || kind == FileKind::ModelData ? 5
                                                                           : 7;
  uint32_t base = 8192u << rng.Below(top);
  return base + rng.Below(base);
}

Revisions MakeProductFile(const Entry& e, uint32_t size) {
  uint64_t seed = kSeed ^ HashText(e.name);
  switch (KindOfName(e.name)) {
    case FileKind::Help:
      return MakeHelp(seed, size, e.name);
    case FileKind::Book:
      return MakeBook(seed, size, e.name);
    case FileKind::Filter:
      return MakeFilter(seed, size, e.name);
    case FileKind::ModelData:
      return MakeModelData(seed, size, e.name);
    case FileKind::Module:
      break;
  }
  return MakeModule(seed, size, e.name);
}

bool WriteList(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) text += std::to_string(e.id) + "\t" + e.name + "\n";
  return WriteFile(path, Bytes(text.begin(), text.end()));
}

constexpr const char* kUsage =
    "usage: demo-gen --out DIR [--small | --megabytes N]\n"
    "Writes the demo's two installation trees, DIR/old and DIR/new, and the lists\n"
    "DIR/patches.txt and DIR/scripts.txt.\n"
    "  --small        small files, for quick runs\n"
    "  --megabytes N  every file scaled so that the trees hold about N MB each\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* outDir = nullptr;
  bool small = false;
  uint64_t megabytes = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      outDir = argv[++i];
    } else if (std::strcmp(argv[i], "--small") == 0) {
      small = true;
    } else if (std::strcmp(argv[i], "--megabytes") == 0 && i + 1 < argc) {
      megabytes = std::strtoull(argv[++i], nullptr, 10);
      if (megabytes == 0 || megabytes > 16384) return Usage();
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return Usage();
    }
  }
  if (!outDir) return Usage();
  std::vector<Entry> files, scripts;
  ReadCatalogues(files, scripts);
  std::filesystem::path out(outDir);
  std::vector<Entry> patched;
  std::vector<std::string> productNames;
  Rng sizes(kSeed);
  std::vector<uint64_t> fileSizes;
  uint64_t total = 0;
  for (const Entry& e : files) {
    fileSizes.push_back(SizeOf(sizes, e, small));
    total += fileSizes.back();
  }
  if (megabytes != 0) {
    for (uint64_t& size : fileSizes) size = size * (megabytes << 20) / total;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const Entry& e = files[i];
    productNames.push_back(e.name);
    Revisions r = MakeProductFile(e, static_cast<uint32_t>(fileSizes[i]));
    bool changed = IsPatched(e.id);
    if (changed) patched.push_back(e);
    if (!WriteFile(out / "old" / HostName(e.name), r.oldContent) ||
        !WriteFile(out / "new" / HostName(e.name), changed ? r.newContent : r.oldContent))
      return 1;
  }
  for (size_t i = 0; i < scripts.size(); ++i) {
    const Entry& e = scripts[i];
    Revisions r = MakeScript(kSeed ^ HashText(e.name), static_cast<int>(i), e.name, productNames);
    if (!WriteFile(out / "old" / HostName(e.name), r.oldContent) ||
        !WriteFile(out / "new" / HostName(e.name), r.newContent))
      return 1;
  }
  if (!WriteList(out / "patches.txt", patched) || !WriteList(out / "scripts.txt", scripts)) return 1;
  return 0;
}
