// A fixture installation in a temporary folder mapped as drive T:, a small
// update package loaded as the program's own module, and the console and log
// of the phases captured for byte-for-byte comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// The resources of one update package: identifier -> content.
typedef std::map<int32_t, Bytes> Package;

// Deterministic pseudo-random content, different for each seed.
Bytes MakeContent(size_t size, uint32_t seed);
// A later revision of the content: some bytes changed, some inserted.
Bytes Revise(const Bytes& old, uint32_t seed);
// A complete ZPF patch that turns old into new.
Bytes MakePatch(const Bytes& oldData, const Bytes& newData, int blockSize = 0);
Bytes ToBytes(const std::string& text);
// "\n" -> "\r\n": what a text stream puts into a file.
std::string WithCrLf(const std::string& text);

// One product file of the fixture package: its old and new revision.
struct ProductFile {
  const char* name;  // as in the FileCatalogue
  int32_t id;
  Bytes oldData;
  Bytes newData;
  int blockSize;  // of its patch
};

// The result of a phase and what it printed on the console.
struct PhaseRun {
  int result;
  std::string console;
};

class PhaseTest : public ::testing::Test {
 protected:
  static constexpr const char* INSTALL_DIR = "T:\\VINTREL";
  static constexpr const char* WORK_DIR = "T:\\VINTREL\\Mendra15.2";

  void SetUp() override;
  void TearDown() override;

  // Host path of a path relative to the drive's root ("VINTREL\\A.DLL").
  std::string Host(const std::string& relative) const;
  void WriteFile(const std::string& relative, const Bytes& content) const;
  Bytes ReadFile(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  void MakeDir(const std::string& relative) const;
  void RemoveTree(const std::string& relative) const;
  void SetReadOnly(const std::string& relative, bool readOnly) const;
  bool IsReadOnly(const std::string& relative) const;

  // Shorthands for the places of one catalogue name.
  static std::string Installed(const std::string& name) { return "VINTREL\\" + name; }
  static std::string Backup(const std::string& name) { return "VINTREL\\Mendra15.2\\" + name; }
  static std::string Staged(const std::string& name) { return "VINTREL\\Mendra15.2\\PATCHED\\" + name; }

  // Three patched files (one in the product folder, one of a VNTBACK pair,
  // one add-on) and six scripts, with their old and new content.
  std::vector<ProductFile> patched_;
  std::vector<ProductFile> scripts_;
  // The package for patched_ and scripts_.
  Package StandardPackage() const;
  // The old revision of patched_, two installed files the package does not
  // patch (VNTLBASE.DLL and VNTBACK\VBKUI.HLP), and the old scripts.
  void InstallOldRevision() const;

  // Writes the package into a module file, loads it and makes it the
  // program's own module.
  void LoadPackage(const Package& package);

  // Runs a phase with the fixture's directories, capturing the console.
  PhaseRun Run(int (*phase)(const char*, const char*));
  // Runs an operation that returns nothing, capturing the console.
  std::string RunVoid(void (*operation)(const char*, const char*));

  // The log as written (CR LF), without the run header.
  std::string LogText() const;
  // Expects the log to hold exactly these messages (given with "\n").
  void ExpectLogged(const std::string& messages) const;

  std::string root_;
};
