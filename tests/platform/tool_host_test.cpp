// The host services of the command-line tools.
#include "platform/tool_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "temp_drive.h"

namespace {

class ToolHost : public TempDrive {};

TEST_F(ToolHost, PathKinds) {
  WriteHost("file", "12345");
  MakeHostDir("folder");
  // The symlink points at file, so a kind that follows links reports it as Regular with 5 bytes.
  ASSERT_EQ(symlink(Host("file").c_str(), Host("link").c_str()), 0);
  const struct {
    std::string path;
    PathKind kind;
    uint64_t size;
  } cases[] = {
      {Host("file"), PathKind::Regular, 5},   {Host("link"), PathKind::Regular, 5},
      {Host("folder"), PathKind::Folder, 0},  {"/dev/null", PathKind::Other, 0},
      {Host("absent"), PathKind::Missing, 0},
  };
  for (const auto& c : cases) {
    // The 99 preset shows the size is overwritten, to 0 for folders, devices and missing paths.
    uint64_t size = 99;
    EXPECT_EQ(PlatformPathKind(c.path.c_str(), &size), c.kind) << c.path;
    EXPECT_EQ(size, c.size) << c.path;
  }
}

TEST_F(ToolHost, RunsAProgramWithItsEnvironmentAndFolder) {
  MakeHostDir("work");
  std::string output = Host("output");
  // The output file collects both stdout and stderr, in order, while the program runs in work with
  // the given variable and returns its exit code 3.
  int status = PlatformRunProgram({"/bin/sh", "-c", "pwd; echo \"$MENDRA_TEST_VALUE\"; echo err >&2; exit 3"},
                                  {"MENDRA_TEST_VALUE=seen"}, Host("work"), output);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(ReadHost("output"), Host("work") + "\nseen\nerr\n");
  // A program ended by a signal reports 128 plus the signal number, and one that cannot be started
  // reports 127.
  EXPECT_EQ(PlatformRunProgram({"/bin/sh", "-c", "kill -TERM $$"}, {}, Host("work"), output), 128 + SIGTERM);
  EXPECT_EQ(PlatformRunProgram({Host("absent")}, {}, Host("work"), output), 127);
}

TEST_F(ToolHost, FoldersAreListedCopiedAndRemoved) {
  MakeHostDir("tree");
  MakeHostDir("tree/sub");
  WriteHost("tree/a", "A");
  WriteHost("tree/sub/b", "B");
  ASSERT_EQ(chmod(Host("tree/a").c_str(), 0750), 0);
  std::vector<FolderEntry> entries;
  std::string error;
  ASSERT_TRUE(PlatformListFolder(Host("tree"), &entries, &error)) << error;
  // The listing omits "." and "..", so exactly two entries remain; their order is not fixed, hence
  // the sort by name.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& x, const FolderEntry& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[0].kind, PathKind::Regular);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_EQ(entries[1].kind, PathKind::Folder);
  EXPECT_FALSE(PlatformListFolder(Host("absent"), &entries, &error));

  ASSERT_TRUE(PlatformCopyTree(Host("tree"), Host("copy"), &error)) << error;
  EXPECT_EQ(ReadHost("copy/sub/b"), "B");
  struct stat st;
  ASSERT_EQ(stat(Host("copy/a").c_str(), &st), 0);
  // The copied file keeps its 0750 mode.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  EXPECT_TRUE(PlatformRemoveTree(Host("copy")));
  EXPECT_FALSE(HostExists("copy"));
  // Removing a tree that is not there counts as success.
  EXPECT_TRUE(PlatformRemoveTree(Host("absent")));
}

// A child registers a file and a folder, then is interrupted: both go, and
// the child still ends by the signal.
TEST_F(ToolHost, InterruptRemovesGuardedPaths) {
  // The child registers three paths, then withdraws kept, so only guarded, with its content, and
  // file must go.
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    MakeHostDir("guarded");
    WriteHost("guarded/inside", "x");
    WriteHost("file", "x");
    WriteHost("kept", "x");
    pid_t child = fork();
    if (child == 0) {
      PlatformRemoveOnInterrupt(Host("kept"));
      PlatformRemoveOnInterrupt(Host("guarded"));
      PlatformRemoveOnInterrupt(Host("file"));
      PlatformKeepOnInterrupt(Host("kept"));
      (void)raise(signal);  // does not return when the handler works
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must still end by that same signal, not by _exit(0).
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
    EXPECT_FALSE(HostExists("guarded"));
    EXPECT_FALSE(HostExists("file"));
    // kept survives because it was withdrawn before the signal.
    EXPECT_TRUE(HostExists("kept"));
  }
}

}  // namespace
