// The demo generator: the same package on every run, both revisions of every
// catalogue file, changes exactly where the package has a patch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "phases/catalogue.h"
#include "tests/e2e/e2e_support.h"

namespace {

// Each test works in its own folder under E2E_WORK_DIR/runs, made by mkdtemp in SetUp and removed
// with its content in TearDown.
class DemoGenerator : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    fs::create_directories(fs::path(E2E_WORK_DIR) / "runs");
    std::string pattern = (fs::path(E2E_WORK_DIR) / "runs" / "gen-XXXXXX").string();
    // mkdtemp writes the generated name into pattern's own buffer, so root is taken from pattern
    // after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ChildResult Generate(const fs::path& out) {
    // Runs the built generator with --small; the other child settings are left empty.
    return RunChild({{E2E_BUILD_DIR "/bin/demo-gen", "--out", out.string(), "--small"}, {}, "", {}});
  }
};

TEST_F(DemoGenerator, SameOutputOnEveryRun) {
  ASSERT_EQ(Generate(root / "a").status, 0);
  ASSERT_EQ(Generate(root / "b").status, 0);
  Tree a = Snapshot(root / "a"), b = Snapshot(root / "b");
  for (Tree* t : {&a, &b})
    for (auto& [path, entry] : *t) entry.mtime = 0;  // written at different moments
  EXPECT_EQ(CompareTrees(a, b), "");
}

TEST_F(DemoGenerator, BothRevisionsOfEveryFileChangedWhereThePackageHasAPatch) {
  ASSERT_EQ(Generate(root).status, 0);
  std::string patches = ReadFile(root / "patches.txt");
  int patched = 0;
  for (const CatalogueEntry& e : FileCatalogue) {
    SCOPED_TRACE(e.Name);
    std::string name = HostName(e.Name);
    ASSERT_TRUE(fs::exists(root / "old" / name));
    ASSERT_TRUE(fs::exists(root / "new" / name));
    // A file counts as patched when patches.txt has the line "<resource id>\t<name>\n"; exactly
    // those files must differ between the old and new copies.
    bool listed = patches.find(std::to_string(e.ResourceId) + "\t" + e.Name + "\n") != std::string::npos;
    bool changed = ReadFile(root / "old" / name) != ReadFile(root / "new" / name);
    EXPECT_EQ(listed, changed);
    patched += listed;
  }
  // The number of patched catalogue files expected with --small.
  EXPECT_EQ(patched, 34);
  for (const CatalogueEntry& e : ScriptCatalogue) {
    SCOPED_TRACE(e.Name);
    std::string oldText = ReadFile(root / "old" / e.Name), newText = ReadFile(root / "new" / e.Name);
    EXPECT_NE(oldText, newText);
    EXPECT_EQ(newText.rfind("/*", 0), 0u);
    for (size_t i = 0; i < newText.size(); ++i) {
      if (newText[i] == '\n') {
        ASSERT_TRUE(i > 0 && newText[i - 1] == '\r') << "a line without CR LF at " << i;
      }
    }
  }
}

TEST_F(DemoGenerator, RefusesAMissingOutputFolder) {
  ChildResult r = RunChild({{E2E_BUILD_DIR "/bin/demo-gen", "--small"}, {}, "", {}});
  // Without --out the generator exits with status 2 and names its usage on standard error.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage"), std::string::npos);
}

// Asked for help, it gives it on standard output and succeeds.
TEST_F(DemoGenerator, HelpIsNoError) {
  for (const char* help : {"--help", "-h"}) {
    ChildResult r = RunChild({{E2E_BUILD_DIR "/bin/demo-gen", help}, {}, "", {}});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out.rfind("usage: demo-gen --out DIR", 0), 0u) << help << r.out;
    EXPECT_EQ(r.err, "") << help;
  }
}

}  // namespace
