// Running an update program as a process of its own in a temporary folder
// mapped as drive T:, with standard input fed from a file and standard output
// kept.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/driver/support.h"

inline const std::string INSTALL_DIR = "T:\\INST";

struct RunResult {
  int status;
  std::string console;
};

class ProgramRunTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshInstallation(); }

  // An installation folder (it holds the product module) without log or
  // work directories.
  void FreshInstallation() {
    std::filesystem::remove_all(drive_.Host("INST"));
    drive_.MakeDir("INST");
    drive_.WriteFile("INST/VNTLCOMN.DLL", "module");
  }

  // The product module is found when LIBPATH names the folder that holds it.
  void InstallProductModule() { libPath_ = INSTALL_DIR; }

  // Runs program_ with the arguments and `typed` on standard input; `phases`
  // scripts the fake phases and means nothing to the real utility.
  RunResult Run(const std::vector<std::string>& args, const std::string& typed,
                const std::string& phases = "111111") {
    drive_.WriteFile("stdin.txt", typed);
    std::string command = "cd '" + drive_.Host("") +
                          "' && env -u LIBPATH -u BEGINLIBPATH -u ENDLIBPATH -u OS2_DRIVE_W" +
                          " OS2_DRIVE_T='" + drive_.Host("") + "' MENDRA_FAKE_PHASES=" + phases;
    if (!libPath_.empty()) command += " LIBPATH='" + libPath_ + "'";
    command += std::string(" '") + program_ + "'";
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

  const char* program_ = nullptr;  // the executable under test
  TempDrive drive_;
  std::string libPath_;
};
