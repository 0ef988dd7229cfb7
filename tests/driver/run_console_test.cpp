// The run sequence as a program of its own (over the fake phases), run in a
// temporary folder mapped as drive T: with standard input fed from a file:
// console output and log compared byte for byte, time stamps masked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/driver/program_run.h"
#include "tests/driver/support.h"

namespace {

// What the fake phases log in a run where all of them succeed.
std::string SuccessfulBody(const std::string& workDir) {
  return "[ExportPatches]\n[CheckFileVersions]\n[BackupFiles]\n[PatchFiles]\n[ExportScripts]\n"
         "[FlushWorkFiles]\n[WriteRecoveryScript]\n[InstallFiles]\n[InstallScripts]\n"
         "[FlushInstalledFolders]\n[DeleteRecoveryScript]\n"
         "[DeleteExportedScripts]\n" +
         SuccessText(workDir) + "[DeletePatchedFiles]\n[DeletePatchFiles]\n";
}

class RunConsoleTest : public ProgramRunTest {
 protected:
  RunConsoleTest() { program_ = MENDRA_FAKE_RUN; }
};

TEST_F(RunConsoleTest, UnattendedRunWithTheProductModuleFoundAsksNothing) {
  InstallProductModule();
  RunResult run = Run({"/U"}, "");
  EXPECT_EQ(0, run.status);
  const std::string body = SuccessfulBody("T:\\INST\\Mendra15.2");
  EXPECT_EQ(std::string(BANNER) + TargetLine(INSTALL_DIR) + body, run.console);
  EXPECT_EQ(AsTextFile(LogHeader("\n") + body), Log());
  EXPECT_TRUE(drive_.Exists("INST/Mendra15.2/VNTBACK/FAKE.DLL"));
  EXPECT_FALSE(drive_.Exists("INST/Mendra15.2/PATCHED"));
}

TEST_F(RunConsoleTest, TwoRunsAppendToOneLog) {
  InstallProductModule();
  EXPECT_EQ(0, Run({"/U"}, "").status);
  EXPECT_EQ(1, Run({"/U"}, "", "011111").status);
  EXPECT_EQ(AsTextFile(LogHeader("\n") + SuccessfulBody("T:\\INST\\Mendra15.2") + LogHeader("\n") +
                       "[ExportPatches]\n"),
            Log());
}

TEST_F(RunConsoleTest, FailedRunEndsWithExitStatusOne) {
  InstallProductModule();
  RunResult run = Run({"/U"}, "", "111101");
  EXPECT_EQ(1, run.status);
  const std::string tail = "[ExportScripts]\n[FlushWorkFiles]\n[WriteRecoveryScript]\n[InstallFiles]\n" +
                           RecoveryWarning("T:\\INST\\Mendra15.2", INSTALL_DIR) + "[DeletePatchFiles]\n";
  ASSERT_GE(run.console.size(), tail.size());
  EXPECT_EQ(tail, run.console.substr(run.console.size() - tail.size()));
}

TEST_F(RunConsoleTest, InstallationDirectoryTypedWhenTheModuleIsNotFound) {
  struct Case {
    const char* typed;
    int status;
    std::string afterQuestion;  // console after the path question
  };
  const std::string found = TargetLine(INSTALL_DIR) + SuccessfulBody("T:\\INST\\Mendra15.2");
  const Case cases[] = {
      {"T:\\INST\n", 0, found},
      {"T:\\INST", 0, found},  // the end of input instead of a line feed
      {"t:\\inst\n", 0, TargetLine("t:\\inst") + SuccessfulBody("t:\\inst\\Mendra15.2")},
      // A trailing backslash is kept: the work directory gets two in a row.
      {"T:\\INST\\\n", 0, TargetLine("T:\\INST\\") + SuccessfulBody("T:\\INST\\\\Mendra15.2")},
      // Typed with slashes, the last message keeps to slashes.
      {"T:/INST\n", 0, TargetLine("T:/INST") + SuccessfulBody("T:/INST/Mendra15.2")},
      {"\n", 1, NOT_FOUND},
      {"", 1, NOT_FOUND},
      {"T:\\NOPE\n", 1, NOT_FOUND},
      {"T:\\EMPTY\n", 1, NOT_FOUND},  // a folder without the product module holds no installation
      {" T:\\INST\n", 1, NOT_FOUND},  // used as typed, blank included
  };
  drive_.MakeDir("EMPTY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    FreshInstallation();
    RunResult run = Run({"/U"}, c.typed);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(std::string(BANNER) + MODULE_NOTE + PATH_QUESTION + c.afterQuestion, run.console);
    if (c.status == 1) {
      EXPECT_TRUE(NothingWritten());
    } else {
      EXPECT_NE("<missing>", Log());  // <dir>\Mendra.Log, also after a trailing backslash
    }
  }
}

// The path question reads its whole line: what lies beyond the buffer, or
// behind a NUL byte, never answers the consent question.
TEST_F(RunConsoleTest, PathAnswerIsReadToTheEndOfItsLine) {
  struct Case {
    const char* what;
    std::string typed;
    int status;
    std::string afterQuestion;
  };
  const std::string declined = TargetLine(INSTALL_DIR) + CONSENT_QUESTION + "\n\n" + ABORTED;
  const Case cases[] = {
      {"NUL byte, then a long tail", std::string("T:\\INST") + '\0' + std::string(300, 'y') + "\nn", 0,
       declined},
      {"NUL byte, then a short tail", std::string("T:\\INST") + '\0' + "y\nn", 0, declined},
      // Too long to hold the product module: no installation.
      {"longer than the buffer", std::string(300, 'y') + "\ny", 1, NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshInstallation();
    RunResult run = Run({}, c.typed);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(std::string(BANNER) + MODULE_NOTE + PATH_QUESTION + c.afterQuestion, run.console);
    EXPECT_TRUE(NothingWritten());
  }
}

// A typed path without a drive letter is relative to the current folder,
// also one that begins with a letter.
TEST_F(RunConsoleTest, RelativePathLiesInTheCurrentFolder) {
  drive_.MakeDir("winst");
  drive_.WriteFile("winst/VNTLCOMN.DLL", "module");
  for (const char* typed : {".\\INST", "INST", "winst"}) {
    SCOPED_TRACE(typed);
    RunResult run = Run({"/U"}, std::string(typed) + "\n");
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(std::string(BANNER) + MODULE_NOTE + PATH_QUESTION + TargetLine(typed) +
                  SuccessfulBody(std::string(typed) + "\\Mendra15.2"),
              run.console);
  }
}

TEST_F(RunConsoleTest, OnlyASlashUAsTheFirstArgumentSkipsTheConsent) {
  struct Case {
    std::vector<std::string> args;
    bool asked;
  };
  const Case cases[] = {
      {{"/U"}, false}, {{"/u"}, false}, {{"/U", "extra"}, false}, {{}, true}, {{"x", "/U"}, true},
      {{"/Ux"}, true}, {{"U"}, true},   {{"-U"}, true},
  };
  InstallProductModule();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.args.size() << " arguments, first " << (c.args.empty() ? "-" : c.args[0]));
    FreshInstallation();
    RunResult run = Run(c.args, "n");
    EXPECT_EQ(0, run.status);
    std::string expected = std::string(BANNER) + TargetLine(INSTALL_DIR);
    expected +=
        c.asked ? std::string(CONSENT_QUESTION) + "\n\n" + ABORTED : SuccessfulBody("T:\\INST\\Mendra15.2");
    EXPECT_EQ(expected, run.console);
  }
}

TEST_F(RunConsoleTest, ConsentAnswers) {
  struct Case {
    std::string typed;
    int questions;  // how often the question is shown
    bool goesAhead;
  };
  const Case cases[] = {
      {"y", 1, true},
      {"yes\n", 1, true},  // goes ahead at the first character
      {"n", 1, false},
      {"\r", 1, false},
      {"Yy", 2, true},  // no case folding
      {"Nn", 2, false},
      {"ok\ny", 4, true},                // once more after each of o, k and the line feed
      {"\n", 2, false},                  // a line feed repeats; then the end of input declines
      {"", 1, false},                    // the end of input declines instead of asking forever
      {std::string("\0y", 2), 2, true},  // a NUL byte is a character, not the end
  };
  InstallProductModule();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    FreshInstallation();
    RunResult run = Run({}, c.typed);
    EXPECT_EQ(0, run.status);
    std::string expected = std::string(BANNER) + TargetLine(INSTALL_DIR);
    for (int i = 0; i < c.questions; ++i) expected += CONSENT_QUESTION;
    expected += "\n\n";
    expected += c.goesAhead ? SuccessfulBody("T:\\INST\\Mendra15.2") : ABORTED;
    EXPECT_EQ(expected, run.console);
    if (c.goesAhead) {
      EXPECT_EQ(AsTextFile(LogHeader("\n") + SuccessfulBody("T:\\INST\\Mendra15.2")), Log());
    } else {
      EXPECT_TRUE(NothingWritten());
    }
  }
}

}  // namespace
