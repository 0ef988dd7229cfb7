// The recovery script written after a failed installation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "phases/catalogue.h"
#include "phases/phases.h"
#include "tests/phases/phase_fixture.h"

namespace {

const std::string SCRIPT_END =
    "goto end\n\n"
    ":error\n"
    "echo.\n"
    "echo Fatal error copying file occurred.\n"
    "echo.\n\n"
    ":end\n";

class RecoveryScriptTest : public PhaseTest {
 protected:
  // Only the entries that still need work after the export and check.
  void SetUp() override {
    PhaseTest::SetUp();
    for (CatalogueEntry& entry : FileCatalogue) {
      if (entry.ResourceId != 1000 && entry.ResourceId != 4003 && entry.ResourceId != 5002) entry.ResourceId = 0;
    }
  }

  std::string Script(const std::string& relative) const {
    Bytes raw = ReadFile(relative);
    return std::string(raw.begin(), raw.end());
  }
};

TEST_F(RecoveryScriptTest, ListsEveryEntryThatNeedsWorkInTextLines) {
  WriteFile("VINTREL\\MENDRA2.CMD", ToBytes("an older, longer script that must not shine through at the end"));

  EXPECT_EQ("", RunVoid(WriteRecoveryScript));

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
      SCRIPT_END;
  EXPECT_EQ(WithCrLf(expected), Script("VINTREL\\MENDRA2.CMD"));
}

TEST_F(RecoveryScriptTest, QuotesPathsTheCommandProcessorWouldSplit) {
  struct Case {
    const char* folder;  // installation folder on drive T:
    const char* quoted;  // how it stands in the script
  };
  const Case cases[] = {
      {"Program Files", "\"T:\\Program Files"},
      {"R&D", "\"T:\\R&D"},
      {"V(2)", "\"T:\\V(2)"},
      {"A^B", "\"T:\\A^B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string install = std::string("T:\\") + c.folder;
    std::string work = install + "\\Mendra15.2";
    MakeDir(c.folder);

    ::testing::internal::CaptureStdout();
    WriteRecoveryScript(install.c_str(), work.c_str());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

    std::string q = c.quoted;
    std::string expected = "COPY " + q + "\\Mendra15.2\\PATCHED\\VNTLCOMN.DLL\" " + q + "\\VNTLCOMN.DLL\"\n" +
                           "if errorlevel 1 goto error\n" + "ERASE " + q + "\\Mendra15.2\\PATCHED\\VNTLCOMN.DLL\"\n\n";
    std::string script = Script(std::string(c.folder) + "\\MENDRA2.CMD");
    EXPECT_EQ(WithCrLf(expected), script.substr(0, WithCrLf(expected).size()));
    EXPECT_NE(std::string::npos, script.find("COPY " + q + "\\Mendra15.2\\PATCHED\\VNTBACK\\VBKUI.DLL\" " + q +
                                             "\\VNTBACK\\VBKUI.DLL\"\r\n"));
  }
}

TEST_F(RecoveryScriptTest, APathThatCannotBeQuotedLeavesNoScript) {
  for (const char* folder : {"100%", "say\"hi\""}) {
    SCOPED_TRACE(folder);
    std::string install = std::string("T:\\") + folder;
    std::string work = install + "\\Mendra15.2";
    MakeDir(folder);
    // One from an earlier run would name other files: it goes too.
    if (folder[0] == '1') WriteFile(std::string(folder) + "\\MENDRA2.CMD", ToBytes("from an earlier run"));

    ::testing::internal::CaptureStdout();
    WriteRecoveryScript(install.c_str(), work.c_str());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

    EXPECT_FALSE(Exists(std::string(folder) + "\\MENDRA2.CMD"));
  }
}

TEST_F(RecoveryScriptTest, NothingToDoGivesOnlyTheClosingLines) {
  ResetFileCatalogue();
  for (CatalogueEntry& entry : FileCatalogue) entry.ResourceId = 0;

  RunVoid(WriteRecoveryScript);

  EXPECT_EQ(WithCrLf(SCRIPT_END), Script("VINTREL\\MENDRA2.CMD"));
}

TEST_F(RecoveryScriptTest, AScriptThatCannotBeCreatedIsNotReported) {
  RemoveTree("VINTREL");
  EXPECT_EQ("", RunVoid(WriteRecoveryScript));
  EXPECT_FALSE(Exists("VINTREL\\MENDRA2.CMD"));
}

}  // namespace
