/*
 * Builds a throwaway installation for the phase tests. SetUp creates a temporary folder, maps
 * drive T: to it through OS2_DRIVE_T and makes the driver's directory tree. It also derives three
 * product files and one file per script from seeded content. StandardPackage turns these into
 * patch and script resources, LoadPackage bundles them into a module that becomes OwnModule, and
 * Run and RunVoid call a phase with stdout captured. TearDown resets the log path, OwnModule and
 * the catalogue, and removes the folder.
 */
#include "tests/phases/phase_fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "driver/level.h"
#include "driver/log.h"
#include "phases/catalogue.h"
#include "platform/bundle.h"
#include "platform/os2.h"
#include "zpf/encoder.h"

namespace fs = std::filesystem;

// The seed is mixed by one multiply-add, then each byte is taken from bits 16 to 23 of the state
// after a linear congruential step. The same seed always gives the same bytes, and size 0 gives an
// empty vector.
Bytes MakeContent(size_t size, uint32_t seed) {
  Bytes content(size);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& byte : content) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return content;
}

// Flips every 211th byte starting at seed % 97, then inserts 37 seeded bytes at the middle. For
// example, seed 2 flips bytes 2, 213, 424 and so on, and a 1500-byte file grows to 1537 bytes.
Bytes Revise(const Bytes& old, uint32_t seed) {
  Bytes revised = old;
  Bytes inserted = MakeContent(37, seed + 1000);
  for (size_t i = seed % 97; i < revised.size(); i += 211) revised[i] ^= 0x5A;
  revised.insert(revised.begin() + static_cast<long>(revised.size() / 2), inserted.begin(), inserted.end());
  return revised;
}

Bytes MakePatch(const Bytes& oldData, const Bytes& newData, int blockSize) {
  ZpfEncodeOptions options;
  options.blockSize = blockSize;
  options.oldName = "OLD.BIN";
  options.newName = "NEW.BIN";
  Bytes patch;
  // EXPECT rather than ASSERT is used because gtest's ASSERT cannot return from a function that
  // returns a value. A failed encode is reported, and the test goes on with whatever the patch
  // holds.
  EXPECT_EQ(ZPF_ENCODE_OK,
            ZpfEncode(oldData.data(), oldData.size(), newData.data(), newData.size(), options, &patch));
  return patch;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A '\r' goes before every '\n', even when one is already there.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void PhaseTest::SetUp() {
  // The catalogue is global and tests change it, so it is reset both before and after each test.
  ResetFileCatalogue();
  char pattern[] = "/tmp/mendra-phases-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  root_ = pattern;
  setenv("OS2_DRIVE_T", root_.c_str(), 1);
  // The layout the driver makes before the first phase.
  for (const char* dir :
       {"VINTREL", "VINTREL\\VNTBACK", "VINTREL\\Mendra15.2", "VINTREL\\Mendra15.2\\VNTBACK",
        "VINTREL\\Mendra15.2\\PATCHED", "VINTREL\\Mendra15.2\\PATCHED\\VNTBACK", "LIB"}) {
    MakeDir(dir);
  }
  // The log path is set before any phase runs, so every message goes into this test's own log.
  SetLogPath("T:\\VINTREL\\Mendra.Log");

  // Seeds advance by two per file, one for the old content and one for the revision: 1 and 2, then
  // 3 and 4, then 5 and 6.
  uint32_t seed = 1;
  // Block sizes chosen so that one file gets fewer than ten dots.
  for (auto [name, id, size, blockSize] :
       {std::tuple<const char*, int32_t, size_t, int>{"VNTLCOMN.DLL", 1000, 9000, 64},
        {"VNTBACK\\VBKUI.DLL", 4003, 3000, 32},
        {"VNTTRAY.EXE", 5002, 1500, 256}}) {
    Bytes oldData = MakeContent(size, seed++);
    patched_.push_back({name, id, oldData, Revise(oldData, seed++), blockSize});
  }
  for (int i = 0; i < SCRIPT_CATALOGUE_SIZE; ++i) {
    const CatalogueEntry& script = ScriptCatalogue[i];
    std::string name = script.Name;
    // A script resource is the whole new text rather than a patch, so blockSize is 0. Each new
    // text carries its index so that no two texts are equal.
    scripts_.push_back({script.Name, script.ResourceId, ToBytes("/* " + name + " old */\r\nsay 'old'\r\n"),
                        ToBytes("/* " + name + " new */\r\nsay 'new " + std::to_string(i) + "'\r\n"), 0});
  }
}

Package PhaseTest::StandardPackage() const {
  Package package;
  for (const ProductFile& file : patched_)
    package[file.id] = MakePatch(file.oldData, file.newData, file.blockSize);
  for (const ProductFile& script : scripts_) package[script.id] = script.newData;
  return package;
}

void PhaseTest::InstallOldRevision() const {
  for (const ProductFile& file : patched_) WriteFile(Installed(file.name), file.oldData);
  // Neither file has a resource in StandardPackage, so phase 1 drops both entries.
  WriteFile(Installed("VNTLBASE.DLL"), MakeContent(700, 90));
  WriteFile(Installed("VNTBACK\\VBKUI.HLP"), MakeContent(800, 91));
  for (const ProductFile& script : scripts_) WriteFile(Installed(script.name), script.oldData);
}

void PhaseTest::TearDown() {
  SetLogPath("");
  // Zeroed so that no later test sees a module this test loaded.
  OwnModule = 0;
  ResetFileCatalogue();
  std::error_code ignored;
  // Removal errors are ignored, so a folder that cannot be removed does not fail the test.
  fs::remove_all(root_, ignored);
}

// Only separators are changed, so callers pass paths without "T:".
std::string PhaseTest::Host(const std::string& relative) const {
  std::string path = root_ + "/" + relative;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

void PhaseTest::WriteFile(const std::string& relative, const Bytes& content) const {
  std::ofstream out(Host(relative), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << relative;
}

Bytes PhaseTest::ReadFile(const std::string& relative) const {
  std::ifstream in(Host(relative), std::ios::binary);
  // A missing file reads as an empty vector, without any error.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool PhaseTest::Exists(const std::string& relative) const { return fs::exists(Host(relative)); }

void PhaseTest::MakeDir(const std::string& relative) const { fs::create_directories(Host(relative)); }

void PhaseTest::RemoveTree(const std::string& relative) const { fs::remove_all(Host(relative)); }

void PhaseTest::SetReadOnly(const std::string& relative, bool readOnly) const {
  // Only the write bits change: true removes them for owner, group and others, and false adds them
  // all back.
  fs::permissions(Host(relative), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  readOnly ? fs::perm_options::remove : fs::perm_options::add);
}

bool PhaseTest::IsReadOnly(const std::string& relative) const {
  return (fs::status(Host(relative)).permissions() & fs::perms::owner_write) == fs::perms::none;
}

void PhaseTest::LoadPackage(const Package& package) {
  // Each package gets a module name of its own: a loaded module stays loaded.
  static int serial = 0;
  char name[16];
  snprintf(name, sizeof name, "PKG%05d", ++serial);
  std::vector<BundleResource> resources;
  for (const auto& [id, content] : package) {
    resources.push_back({RESOURCE_TYPE, static_cast<uint32_t>(id), content.data(), content.size()});
  }
  Bytes module = ToBytes("not a program, only the resources behind it\n");
  ASSERT_TRUE(BundleBuild(resources.data(), resources.size(), &module));
  WriteFile(std::string("LIB\\") + name + ".DLL", module);

  // The search path points at T:\\LIB, where the module was just written, so DosLoadModule finds
  // it by name alone. On failure, failName holds what could not be loaded.
  setenv("LIBPATH", "T:\\LIB", 1);
  char failName[CCH_MAXPATH] = "";
  HMODULE handle = 0;
  ASSERT_EQ(NO_ERROR, DosLoadModule(failName, sizeof failName, name, &handle)) << failName;
  OwnModule = handle;
}

PhaseRun PhaseTest::Run(int (*phase)(const char*, const char*)) {
  ::testing::internal::CaptureStdout();
  // Each phase gets the same installation and work directories.
  int result = phase(INSTALL_DIR, WORK_DIR);
  return {result, ::testing::internal::GetCapturedStdout()};
}

std::string PhaseTest::RunVoid(void (*operation)(const char*, const char*)) {
  ::testing::internal::CaptureStdout();
  operation(INSTALL_DIR, WORK_DIR);
  return ::testing::internal::GetCapturedStdout();
}

std::string PhaseTest::LogText() const {
  Bytes raw = ReadFile("VINTREL\\Mendra.Log");
  std::string log(raw.begin(), raw.end());
  // The run header appears once per process: "\r\nMendra <level> processing started at <time>\r\n\r\n".
  const std::string start = "\r\nMendra " LEVEL_NAME " processing started at ";
  // Drops everything up to the first blank line after the header. If no blank line follows, the
  // whole log is dropped.
  if (log.compare(0, start.size(), start) == 0) {
    size_t end = log.find("\r\n\r\n", start.size());
    log.erase(0, end == std::string::npos ? log.size() : end + 4);
  }
  return log;
}

// The expected text is converted to CR LF and then compared with the whole log after its header.
void PhaseTest::ExpectLogged(const std::string& messages) const { EXPECT_EQ(WithCrLf(messages), LogText()); }
