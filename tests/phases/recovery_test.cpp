// The recovery script written before the installation and kept when it fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "phases/catalogue.h"
#include "phases/phases.h"
#include "tests/phases/phase_fixture.h"

namespace {

// The lines of the six scripts, copied after the product files: the update
// is done only once they are in place.
std::string ScriptLines() {
  std::string lines;
  for (const CatalogueEntry& script : ScriptCatalogue) {
    const std::string name = script.Name;
    lines += "COPY T:\\VINTREL\\Mendra15.2\\PATCHED\\" + name + " T:\\VINTREL\\" + name + "\n" +
             "if errorlevel 1 goto error\n" + "ERASE T:\\VINTREL\\Mendra15.2\\PATCHED\\" + name + "\n\n";
  }
  return lines;
}

const std::string SCRIPT_END =
    "goto end\n\n"
    ":error\n"
    "echo.\n"
    "echo Fatal error copying file occurred.\n"
    "echo.\n\n"
    ":end\n";

// Writing the script prints nothing, whatever its result.
void ExpectSilent(const PhaseRun& run, int result) {
  EXPECT_EQ(result, run.result);
  EXPECT_EQ("", run.console);
}

class RecoveryScriptTest : public PhaseTest {
 protected:
  // Only the entries that still need work after the export and check.
  void SetUp() override {
    PhaseTest::SetUp();
    for (CatalogueEntry& entry : FileCatalogue) {
      if (entry.ResourceId != 1000 && entry.ResourceId != 4003 && entry.ResourceId != 5002)
        entry.ResourceId = 0;
    }
  }

  std::string Script(const std::string& relative) const {
    Bytes raw = ReadFile(relative);
    return std::string(raw.begin(), raw.end());
  }
};

TEST_F(RecoveryScriptTest, ListsEveryEntryThatNeedsWorkAndEveryScriptInTextLines) {
  WriteFile("VINTREL\\MENDRA2.CMD",
            ToBytes("an older, longer script that must not shine through at the end"));

  ExpectSilent(Run(WriteRecoveryScript), 1);

  std::string expected =
      "COPY T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTLCOMN.DLL T:\\VINTREL\\VNTLCOMN.DLL\n"
      "if errorlevel 1 goto error\n"
      "ERASE T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTLCOMN.DLL\n\n"
      "COPY T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTBACK\\VBKUI.DLL T:\\VINTREL\\VNTBACK\\VBKUI.DLL\n"
      "if errorlevel 1 goto error\n"
      "ERASE T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTBACK\\VBKUI.DLL\n\n"
      "COPY T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTTRAY.EXE T:\\VINTREL\\VNTTRAY.EXE\n"
      "if errorlevel 1 goto error\n"
      "ERASE T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTTRAY.EXE\n\n" +
      ScriptLines() + SCRIPT_END;
  EXPECT_EQ(WithCrLf(expected), Script("VINTREL\\MENDRA2.CMD"));
}

TEST_F(RecoveryScriptTest, QuotesPathsTheCommandProcessorWouldSplitAndDoublesPercentSigns) {
  struct Case {
    const char* folder;  // installation folder on drive T:
    const char* quoted;  // how it stands in the script, up to the closing quote
    const char* close;   // the closing quote, if any
  };
  const Case cases[] = {
      {"Program Files", "\"T:\\Program Files", "\""},
      {"R&D", "\"T:\\R&D", "\""},
      {"V(2)", "\"T:\\V(2)", "\""},
      {"A^B", "\"T:\\A^B", "\""},
      {"100%", "T:\\100%%", ""},
      {"%PATH%", "T:\\%%PATH%%", ""},
      {"50% off", "\"T:\\50%% off", "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string install = std::string("T:\\") + c.folder;
    std::string work = install + "\\Mendra15.2";
    MakeDir(std::string(c.folder) + "\\Mendra15.2\\PATCHED");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, WriteRecoveryScript(install.c_str(), work.c_str()));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

    std::string q = c.quoted;
    std::string e = c.close;
    std::string expected = "COPY " + q + "\\Mendra15.2\\PATCHED\\VNTLCOMN.DLL" + e + " " + q +
                           "\\VNTLCOMN.DLL" + e + "\n" + "if errorlevel 1 goto error\n" + "ERASE " + q +
                           "\\Mendra15.2\\PATCHED\\VNTLCOMN.DLL" + e + "\n\n";
    std::string script = Script(std::string(c.folder) + "\\MENDRA2.CMD");
    EXPECT_EQ(WithCrLf(expected), script.substr(0, WithCrLf(expected).size()));
    EXPECT_NE(std::string::npos, script.find("COPY " + q + "\\Mendra15.2\\PATCHED\\VNTBACK\\VBKUI.DLL" + e +
                                             " " + q + "\\VNTBACK\\VBKUI.DLL" + e + "\r\n"));
  }
}

// A quote cannot stand in a command argument at all: no script.
TEST_F(RecoveryScriptTest, APathThatCannotBeQuotedLeavesNoScript) {
  const char* folder = "say\"hi\"";
  std::string install = std::string("T:\\") + folder;
  std::string work = install + "\\Mendra15.2";
  MakeDir(std::string(folder) + "\\Mendra15.2\\PATCHED");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, WriteRecoveryScript(install.c_str(), work.c_str()));
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

  EXPECT_FALSE(Exists(std::string(folder) + "\\MENDRA2.CMD"));
}

TEST_F(RecoveryScriptTest, NoFileToDoGivesOnlyTheScriptsAndTheClosingLines) {
  ResetFileCatalogue();
  for (CatalogueEntry& entry : FileCatalogue) entry.ResourceId = 0;

  ExpectSilent(Run(WriteRecoveryScript), 1);

  EXPECT_EQ(WithCrLf(ScriptLines() + SCRIPT_END), Script("VINTREL\\MENDRA2.CMD"));
}

TEST_F(RecoveryScriptTest, AScriptThatCannotBeCreatedIsNotReported) {
  RemoveTree("VINTREL");
  ExpectSilent(Run(WriteRecoveryScript), 0);
  EXPECT_FALSE(Exists("VINTREL\\MENDRA2.CMD"));
}

// A link planted at the script's name is replaced by the script, never
// written through: the file it points to keeps its content.
TEST_F(RecoveryScriptTest, ALinkAtTheScriptNameIsNotWrittenThrough) {
  WriteFile("OUTSIDE.CMD", ToBytes("outside"));
  ASSERT_EQ(0, symlink(Host("OUTSIDE.CMD").c_str(), Host("VINTREL\\MENDRA2.CMD").c_str()));
  ExpectSilent(Run(WriteRecoveryScript), 1);
  Bytes outside = ReadFile("OUTSIDE.CMD");
  EXPECT_EQ("outside", std::string(outside.begin(), outside.end()));
  struct stat st;
  ASSERT_EQ(0, lstat(Host("VINTREL\\MENDRA2.CMD").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0u, Script("VINTREL\\MENDRA2.CMD").find("COPY T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTLCOMN.DLL "));
}

// The script is composed beside the staged results and leaves nothing there.
TEST_F(RecoveryScriptTest, LeavesNoDraftInThePatchedDirectory) {
  ExpectSilent(Run(WriteRecoveryScript), 1);
  EXPECT_FALSE(Exists("VINTREL\\Mendra15.2\\PATCHED\\MENDRA2.CMD"));
  RemoveTree("VINTREL\\Mendra15.2\\PATCHED");  // nowhere to compose it: no script
  ExpectSilent(Run(WriteRecoveryScript), 0);
}

TEST_F(RecoveryScriptTest, DeleteRemovesOnlyTheScript) {
  ExpectSilent(Run(WriteRecoveryScript), 1);
  EXPECT_EQ("", RunVoid(DeleteRecoveryScript));
  EXPECT_FALSE(Exists("VINTREL\\MENDRA2.CMD"));
  EXPECT_EQ("", RunVoid(DeleteRecoveryScript));  // nothing there: nothing to say
}

}  // namespace
