// A fresh host folder mapped as drive T: for the length of one test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

// Each test gets a new mkdtemp folder under /tmp, mapped as T: through OS2_DRIVE_T; TearDown
// unmaps it and deletes the whole tree.
class TempDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/os2drive.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("OS2_DRIVE_T", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("OS2_DRIVE_T");
    // chmod -R u+w comes first so read-only entries left by a test cannot stop rm; the single
    // quotes keep the path as one shell word.
    std::string command = "chmod -R u+w '" + root_ + "' && rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Host path of a name below the drive root.
  std::string Host(const std::string& relative) const { return root_ + "/" + relative; }

  // Open failures are not reported here: a missing file reads back as an empty string.
  void WriteHost(const std::string& relative, const std::string& content) const {
    std::ofstream out(Host(relative), std::ios::binary);
    out << content;
  }
  std::string ReadHost(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void MakeHostDir(const std::string& relative) const { ASSERT_EQ(mkdir(Host(relative).c_str(), 0755), 0); }
  bool HostExists(const std::string& relative) const {
    struct stat st;
    // lstat makes a dangling symlink count as existing.
    return lstat(Host(relative).c_str(), &st) == 0;
  }

  std::string root_;
};
