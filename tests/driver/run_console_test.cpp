// The run sequence as a program of its own (over the fake phases), run in a
// temporary folder mapped as drive T: with standard input fed from a file:
// console output and log compared byte for byte, time stamps masked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/driver/support.h"

namespace {

const std::string INSTALL_DIR = "T:\\INST";

// What the fake phases log in a run where all of them succeed.
std::string SuccessfulBody(const std::string& workDir) {
  return "[ExportPatches]\n[CheckFileVersions]\n[BackupFiles]\n[PatchFiles]\n[InstallFiles]\n[InstallScripts]"
         "\n" +
         SuccessText(workDir) + "[DeletePatchedFiles]\n[DeletePatchFiles]\n";
}

struct RunResult {
  int status;
  std::string console;
};

class RunConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { drive_.MakeDir("INST"); }

  // An installation folder without log or work directories.
  void FreshInstallation() {
    std::filesystem::remove_all(drive_.Host("INST"));
    drive_.MakeDir("INST");
    if (!libPath_.empty()) drive_.WriteFile("INST/VNTLCOMN.DLL", "module");
  }

  // The product module is found when VNTLCOMN.DLL lies in the folder that
  // LIBPATH names.
  void InstallProductModule() {
    drive_.WriteFile("INST/VNTLCOMN.DLL", "module");
    libPath_ = INSTALL_DIR;
  }

  RunResult Run(const std::vector<std::string>& args, const std::string& typed,
                const std::string& phases = "111111", const char* program = MENDRA_FAKE_RUN) {
    drive_.WriteFile("stdin.txt", typed);
    std::string command = "cd '" + drive_.Host("") +
                          "' && env -u LIBPATH -u BEGINLIBPATH -u ENDLIBPATH -u OS2_DRIVE_W" +
                          " OS2_DRIVE_T='" + drive_.Host("") + "' MENDRA_FAKE_PHASES=" + phases;
    if (!libPath_.empty()) command += " LIBPATH='" + libPath_ + "'";
    command += std::string(" '") + program + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " < stdin.txt > stdout.txt";
    int raw = std::system(command.c_str());
    RunResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, drive_.ReadFile("stdout.txt")};
    return result;
  }

  std::string Log() const { return MaskTimeStamps(drive_.ReadFile("INST/Mendra.Log")); }
  bool NothingWritten() const {
    return !drive_.Exists("INST/Mendra.Log") && !drive_.Exists("INST/Mendra15.2");
  }

  TempDrive drive_;
  std::string libPath_;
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
  const std::string tail = "[InstallFiles]\n[WriteRecoveryScript]\n" +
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
      {"\n", 1, NOT_FOUND},
      {"", 1, NOT_FOUND},
      {"T:\\NOPE\n", 1, NOT_FOUND},
      {" T:\\INST\n", 1, NOT_FOUND},  // used as typed, blank included
  };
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

TEST_F(RunConsoleTest, DriveWithoutRoomEndsTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* typed;  // each exists relative to the current folder
    std::string message;
  };
  const Case cases[] = {
      {".\\INST\n", ""},  // names no drive: no query, no message of its own
      // Taken as drive W:, which is not there.
      {"winst\n", "Error.  DosQueryFSInfo() returned error 15 for drive 23\n"},
  };
  drive_.MakeDir("winst");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    RunResult run = Run({"/U"}, c.typed);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(std::string(BANNER) + MODULE_NOTE + PATH_QUESTION + c.message + NO_SPACE, run.console);
    EXPECT_TRUE(NothingWritten());
    EXPECT_FALSE(drive_.Exists("winst/Mendra15.2"));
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

#ifdef MENDRA_REAL
// The utility itself, with the real phases: the driver's part of the run
// must be the same there.
TEST_F(RunConsoleTest, RealUtilityDeclinesWithoutWritingAnything) {
  InstallProductModule();
  RunResult run = Run({}, "n", "111111", MENDRA_REAL);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::string(BANNER) + TargetLine(INSTALL_DIR) + CONSENT_QUESTION + "\n\n" + ABORTED, run.console);
  EXPECT_TRUE(NothingWritten());
}

TEST_F(RunConsoleTest, RealUtilityLogsWhatItPrintsAfterTheConsent) {
  InstallProductModule();
  RunResult run = Run({"/U"}, "", "111111", MENDRA_REAL);
  const std::string before = std::string(BANNER) + TargetLine(INSTALL_DIR);
  ASSERT_EQ(before, run.console.substr(0, before.size()));
  const std::string logged = run.console.substr(before.size());
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(AsTextFile(LogHeader("\n") + logged), Log());
  // Without embedded patches and scripts the update cannot succeed.
  EXPECT_EQ(1, run.status);
}
#endif

}  // namespace
