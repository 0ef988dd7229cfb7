// mendra-pack: puts the update package into the utility's executable.
//
//   mendra-pack [--stub STUB] --out OUT DIR
//     OUT = STUB + a resource bundle (platform/bundle.h) holding every file
//     of DIR whose name begins with a decimal identifier ("1000.zpf",
//     "10000.cmd") as a resource of type 256 with that identifier. A stub
//     that already ends in a bundle has it replaced, not a second one
//     stacked behind it. OUT is written beside itself and renamed into
//     place, and made executable. Without --stub, the stub installed with
//     the packer (tools/pack/default_stub.h).
//   mendra-pack --list
//     the utility's two catalogues, "identifier<TAB>name", FileCatalogue first.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "platform/bundle.h"
#include "tools/pack/default_stub.h"

#ifdef MENDRA_PACK_CATALOGUE
#include "phases/catalogue.h"
#endif

namespace fs = std::filesystem;

namespace {

constexpr uint32_t RESOURCE_TYPE = 256;
constexpr unsigned long MAX_IDENTIFIER = 65535;

const char USAGE[] =
    "usage: mendra-pack [--stub STUB] --out OUT DIR\n"
    "       mendra-pack --list\n"
    "\n"
    "  --stub STUB  the utility's executable without resources (default: the\n"
    "               stub installed with mendra-pack)\n"
    "  --out OUT    the executable to write: STUB with every file of DIR whose\n"
    "               name begins with a decimal identifier (1000.zpf, 10000.cmd)\n"
    "               as a resource of type 256 with that identifier\n"
    "  --list       print the file and script catalogues, identifier<TAB>name\n"
    "  --help       print this text\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "mendra-pack: %s\n", message.c_str());
  return 1;
}

bool ReadFile(const fs::path& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    *error = "is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::strerror(errno);
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "read error";
    return false;
  }
  return true;
}

// The identifier a file name begins with. 0 when it begins with no digit
// (not a resource); -1 for a bad name: digits that run into other characters
// than a dot, or an identifier outside 1 to 65535.
long IdentifierOf(const std::string& name) {
  size_t digits = 0;
  unsigned long value = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
    value = value * 10 + static_cast<unsigned long>(name[digits] - '0');
    if (value > MAX_IDENTIFIER) return -1;
    ++digits;
  }
  if (digits == 0) return 0;
  if (digits < name.size() && name[digits] != '.') return -1;
  if (value == 0) return -1;
  return static_cast<long>(value);
}

struct Collected {
  std::map<uint32_t, std::string> names;  // identifier -> file name, in order
  std::map<uint32_t, std::vector<uint8_t>> bytes;
};

int CollectResources(const fs::path& folder, Collected* collected) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail("cannot read folder '" + folder.string() + "': " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail("cannot read folder '" + folder.string() + "': " + ec.message());
    std::string name = it->path().filename().string();
    if (it->is_directory(ec)) {
      std::fprintf(stderr, "mendra-pack: skipping folder '%s'\n", name.c_str());
      continue;
    }
    long id = IdentifierOf(name);
    if (id == 0) {
      std::fprintf(stderr, "mendra-pack: skipping '%s': its name has no identifier\n", name.c_str());
      continue;
    }
    if (id < 0) {
      return Fail("bad name '" + name +
                  "': a resource file is named by its identifier (1 to 65535), then a dot or nothing");
    }
    uint32_t key = static_cast<uint32_t>(id);
    if (collected->names.count(key) != 0) {
      return Fail("duplicate identifier " + std::to_string(id) + ": '" + collected->names[key] +
                  "' and '" + name + "'");
    }
    std::string error;
    if (!ReadFile(it->path(), &collected->bytes[key], &error)) {
      return Fail("cannot read '" + it->path().string() + "': " + error);
    }
    collected->names[key] = name;
  }
  return 0;
}

// The stub without a bundle it may already carry.
int StubBody(const fs::path& stubPath, std::vector<uint8_t>* stub) {
  std::string error;
  if (!ReadFile(stubPath, stub, &error)) {
    return Fail("cannot read stub '" + stubPath.string() + "': " + error);
  }
  BundleView view;
  switch (BundleOpen(stub->data(), stub->size(), &view)) {
    case BundleStatus::Ok:
      std::fprintf(stderr, "mendra-pack: replacing the %u resources already in '%s'\n", view.count,
                   stubPath.string().c_str());
      stub->resize(view.bundleStart);
      return 0;
    case BundleStatus::Damaged:
      return Fail("stub '" + stubPath.string() + "' ends in a damaged resource bundle");
    case BundleStatus::NoBundle:
      return 0;
  }
  return 0;
}

// Written beside the target and renamed over it, so that OUT is never torn.
int WriteOutput(const fs::path& outPath, const std::vector<uint8_t>& image) {
  fs::path partial = outPath;
  partial += ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return Fail("cannot write '" + outPath.string() + "': " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      return Fail("cannot write '" + outPath.string() + "': write error");
    }
  }
  std::error_code ec;
  fs::permissions(partial,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (!ec) fs::rename(partial, outPath, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return Fail("cannot write '" + outPath.string() + "': " + ec.message());
  }
  return 0;
}

int Pack(const fs::path& stubPath, const fs::path& outPath, const fs::path& folder) {
  std::vector<uint8_t> image;
  int rc = StubBody(stubPath, &image);
  if (rc != 0) return rc;
  Collected collected;
  rc = CollectResources(folder, &collected);
  if (rc != 0) return rc;

  std::vector<BundleResource> resources;
  for (const auto& [id, bytes] : collected.bytes) {
    resources.push_back({RESOURCE_TYPE, id, bytes.data(), bytes.size()});
  }
  size_t stubSize = image.size();
  if (!BundleBuild(resources.data(), resources.size(), &image)) {
    return Fail("the resources of '" + folder.string() + "' exceed the bundle's 4 GiB");
  }
  rc = WriteOutput(outPath, image);
  if (rc != 0) return rc;
  std::printf("mendra-pack: wrote '%s': %zu-byte stub and %zu resources, %zu bytes\n",
              outPath.string().c_str(), stubSize, resources.size(), image.size());
  return 0;
}

int List() {
#ifdef MENDRA_PACK_CATALOGUE
  for (const CatalogueEntry& entry : FileCatalogue) std::printf("%d\t%s\n", entry.ResourceId, entry.Name);
  for (const CatalogueEntry& entry : ScriptCatalogue) std::printf("%d\t%s\n", entry.ResourceId, entry.Name);
  return 0;
#else
  return Fail("this packer was built without the catalogues");
#endif
}

int Usage(const char* problem) {
  std::fprintf(stderr, "mendra-pack: %s\n%s", problem, USAGE);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* stub = nullptr;
  const char* out = nullptr;
  const char* folder = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--list") {
      if (argc != 2) return Usage("--list takes nothing else");
      return List();
    }
    if (arg == "--stub" || arg == "--out") {
      if (i + 1 >= argc) return Usage((arg + " needs a file name").c_str());
      (arg == "--stub" ? stub : out) = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(("unknown option " + arg).c_str());
    } else if (folder == nullptr) {
      folder = argv[i];
    } else {
      return Usage("only one folder of resources");
    }
  }
  if (out == nullptr || folder == nullptr) return Usage("--out and a folder are needed");
  std::string defaultStub;
  if (stub == nullptr) {
    defaultStub = DefaultStubPath();
    if (defaultStub.empty()) return Usage("no stub installed beside mendra-pack: --stub is needed");
    stub = defaultStub.c_str();
  }
  return Pack(stub, out, folder);
}
