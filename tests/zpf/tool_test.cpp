/*
 * Runs the zpf command-line tool as a child process through the shell and checks its exit status,
 * standard output and standard error for the info and apply subcommands. Each test's Tool fixture
 * holds a TempDir. WritePatch must run before any call that uses Paths, since it writes OLD and
 * the patch there and keeps oldFile and newFile for later comparison. Zpf captures both output
 * streams in files in that folder and reads them back after the child exits, so each run
 * overwrites the text of the run before it. Tests then check what the tool left on disk: NEW
 * written, kept or absent, and no leftover temporaries.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/zpf/patch_builder.h"

namespace {

// exitStatus is the tool's own exit code, or -1 when the child did not exit normally, for example
// when a signal killed it.
struct ToolRun {
  int exitStatus;
  std::string out;
  std::string err;
};

class Tool : public ::testing::Test {
 protected:
  // Arguments are pasted into the shell command unquoted, so a caller whose path holds shell
  // characters must quote it itself, as the backslash test does. Standard input comes from
  // /dev/null so that a tool trying to read it gets end of file instead of waiting.
  ToolRun Zpf(const std::string& arguments) {
    std::string command = std::string(ZPF_TOOL) + " " + arguments + " >" + dir.Str("out") + " 2>" +
                          dir.Str("err") + " </dev/null";
    // std::system returns a wait status, not an exit code; WIFEXITED and WEXITSTATUS below unpack
    // it.
    int raw = std::system(command.c_str());
    Bytes out = ReadFile(dir / "out"), err = ReadFile(dir / "err");
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end())};
  }

  // OLD is 32 bytes and NEW 9 bytes in 3 blocks of 4, so the last block holds 4 + 4 + 1 = 9 bytes
  // and is short. The comment's control byte is what info must show escaped.
  void WritePatch(const std::string& password = "") {
    oldFile = PatternBytes(32, 1);
    newFile = PatternBytes(9, 2);
    WriteFile(dir / "old.bin", oldFile);
    TestPatch patch = LiteralPatch(oldFile, newFile);
    patch.password = password;
    patch.comment = "line\x01";
    patch.Finish(oldFile, newFile, 4, 3);
    // Set after Finish, so info's write-time line always shows this value.
    patch.header.newWriteTime = 946684800;  // 2000-01-01 00:00:00 UTC
    WriteFile(dir / "p.zpf", patch.Serialize());
  }

  std::string Paths() { return dir.Str("p.zpf") + " " + dir.Str("old.bin") + " " + dir.Str("new.bin"); }

  TempDir dir;
  Bytes oldFile, newFile;
};

// Help and version exit 0 and write only to stdout. Usage errors, including a bare '-' operand,
// exit 2 and write only to stderr. A readable file that is no patch, /dev/zero, is a runtime
// failure and exits 1.
TEST_F(Tool, UsageHelpAndVersion) {
  const struct {
    const char* arguments;
    int exitStatus;
    bool onStdout;
  } cases[] = {
      {"", 2, false},
      {"--help", 0, true},
      {"--version", 0, true},
      {"frobnicate", 2, false},
      {"info --help", 0, true},
      {"info --version", 0, true},
      {"info", 2, false},
      {"info a b", 2, false},
      {"apply --help", 0, true},
      {"apply --version", 0, true},
      {"apply a b", 2, false},
      {"apply a b c d", 2, false},
      {"apply --password", 2, false},
      {"apply --fast a b c", 2, false},
      {"info -", 2, false},
      {"info /dev/zero", 1, false},
  };
  for (const auto& c : cases) {
    ToolRun run = Zpf(c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.arguments;
    // Exactly one of the two streams may carry text, and the case's onStdout picks which.
    EXPECT_EQ(!run.out.empty(), c.onStdout) << c.arguments;
    EXPECT_EQ(!run.err.empty(), !c.onStdout) << c.arguments;
  }
}

TEST_F(Tool, ApplyPrintsTheStatusText) {
  WritePatch();
  ToolRun run = Zpf("apply " + Paths());
  EXPECT_EQ(run.exitStatus, 0);
  // Nine chars hold the 8 uppercase hex digits plus the terminating NUL.
  char crc[9];
  snprintf(crc, sizeof crc, "%08X", Crc(newFile));
  EXPECT_EQ(run.out, "OK! NEW '" + dir.Str("new.bin") + "': 9 bytes, CRC-32 " + crc + " matches\n");
  EXPECT_EQ(ReadFile(dir / "new.bin"), newFile);

  // NEW now already matches the patch, so even with -f the engine refuses with status 11 and exit
  // 1. Forcing does not skip that check.
  run = Zpf("apply -f " + Paths());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err,
            "zpf apply: NEW '" + dir.Str("new.bin") + "': NEW file was already patched! (status 11)\n");
}

TEST_F(Tool, ApplyQuietAndPassword) {
  WritePatch("pw");
  ToolRun run = Zpf("apply --quiet " + Paths());
  EXPECT_EQ(run.exitStatus, 1);
  // A wrong password is reported against PATCH and creates no NEW. --quiet hides only success
  // output, since errors still reach stderr.
  EXPECT_EQ(run.err, "zpf apply: PATCH '" + dir.Str("p.zpf") + "': Wrong password! (status 12)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "new.bin"));

  run = Zpf("apply --quiet --password pw " + Paths());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(dir / "new.bin"), newFile);
}

// A failed apply leaves NEW as it was (absent, or its old bytes) and no
// temporary beside it, and names the file that the engine's status is about.
TEST_F(Tool, FailedApplyLeavesNewUntouched) {
  WritePatch();
  Bytes patch = ReadFile(dir / "p.zpf");
  // The patch minus its last byte passes the PATCH checks and fails only while writing, so the
  // error names NEW with status 9.
  Bytes cut(patch.begin(), patch.end() - 1);
  WriteFile(dir / "cut.zpf", cut);
  WriteFile(dir / "junk.zpf", ToBytes("not a patch at all"));
  WriteFile(dir / "wrong.bin", ToBytes("another revision"));
  const std::string existing = "existing NEW";
  const struct {
    const char* what;
    std::string arguments;
    std::string error;
  } cases[] = {
      {"patch cut by a byte", dir.Str("cut.zpf") + " " + dir.Str("old.bin") + " " + dir.Str("new.bin"),
       "zpf apply: NEW '" + dir.Str("new.bin") + "': General failure: NEW file corrupted! (status 9)\n"},
      {"not a patch", dir.Str("junk.zpf") + " " + dir.Str("old.bin") + " " + dir.Str("new.bin"),
       "zpf apply: PATCH '" + dir.Str("junk.zpf") + "': Invalid ZPF file! (status 3)\n"},
      {"wrong OLD", dir.Str("p.zpf") + " " + dir.Str("wrong.bin") + " " + dir.Str("new.bin"),
       "zpf apply: OLD '" + dir.Str("wrong.bin") + "': Incorrect OLD file! (status 6)\n"},
      {"NEW is OLD", dir.Str("p.zpf") + " " + dir.Str("old.bin") + " " + dir.Str("old.bin"),
       "zpf apply: NEW '" + dir.Str("old.bin") + "': OLD and NEW can't be the same file! (status 10)\n"},
      {"NEW is the patch", dir.Str("p.zpf") + " " + dir.Str("old.bin") + " " + dir.Str("p.zpf"),
       "zpf apply: NEW '" + dir.Str("p.zpf") + "': Can't create NEW file! (status 8)\n"},
  };
  // When NEW exists, --force is added so the run reaches the engine instead of stopping at the
  // "exists" refusal tested further down.
  for (bool newExists : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (newExists ? ", NEW exists" : ""));
      // Each case starts from a known NEW: absent, or holding the existing text.
      std::filesystem::remove(dir / "new.bin");
      if (newExists) WriteFile(dir / "new.bin", ToBytes(existing));
      ToolRun run = Zpf(std::string("apply --quiet ") + (newExists ? "--force " : "") + c.arguments);
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_EQ(run.err, c.error);
      EXPECT_EQ(ReadFile(dir / "old.bin"), oldFile);
      EXPECT_EQ(ReadFile(dir / "p.zpf"), patch);
      if (newExists)
        EXPECT_EQ(ReadFile(dir / "new.bin"), ToBytes(existing));
      else
        EXPECT_FALSE(std::filesystem::exists(dir / "new.bin"));
      // Any name containing ".zpf-apply-" would be a temporary left behind by the failed run.
      for (auto& entry : std::filesystem::directory_iterator(dir / "."))
        EXPECT_EQ(entry.path().filename().string().find(".zpf-apply-"), std::string::npos) << entry.path();
    }
  }
}

// The command line as the peers read theirs: --name=value, short forms
// joined or apart, `--` before an operand that begins with a dash, and `-`
// (standard input or output) refused by name.
TEST_F(Tool, ApplyCommandLineConventions) {
  WritePatch("pw");
  const std::string patch = dir.Str("p.zpf"), old = dir.Str("old.bin");
  const struct {
    std::string arguments;
    int exitStatus;
    // An empty text is found at position 0, so for successful runs the find check below always
    // holds.
    const char* errorMentions;  // "" for a run that writes NEW
  } cases[] = {
      {"apply --password=pw " + Paths(), 0, ""},
      {"apply -q --password pw " + Paths(), 0, ""},
      {"apply -qf --password=pw " + Paths(), 0, ""},
      {"apply --password=pw -- " + patch + " " + old + " -new.bin", 0, ""},
      {"apply --password=pw " + patch + " " + old + " -", 2,
       "'-' (standard input or output) is not supported"},
      {"apply --password=pw - " + old + " " + dir.Str("new.bin"), 2, "'-' (standard input or output)"},
      {"apply -x " + Paths(), 2, "unknown option '-x'"},
      {"apply --quiet=yes " + Paths(), 2, "--quiet takes no value"},
      {"apply " + Paths() + " --password", 2, "--password needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::filesystem::remove(dir / "new.bin");
    // "-new.bin" is relative, so it resolves in this process's current folder, which the child
    // shares, not in dir.
    std::filesystem::remove("-new.bin");
    ToolRun run = Zpf(c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_NE(run.err.find(c.errorMentions), std::string::npos) << run.err;
    // "-new.bin" is relative: it lands in the current folder.
    bool written = std::filesystem::exists(dir / "new.bin") || std::filesystem::remove("-new.bin");
    EXPECT_EQ(written, c.exitStatus == 0);
    // '-' must be refused by name, never created as a file called "-".
    EXPECT_FALSE(std::filesystem::exists(dir / "-"));
  }
}

// An existing NEW is replaced only with -f or --force; without, it is kept
// as it was and nothing is read or written.
TEST_F(Tool, ApplyReplacesAnExistingNewOnlyWhenForced) {
  WritePatch();
  for (const char* force : {"", "-f ", "--force "}) {
    SCOPED_TRACE(force);
    WriteFile(dir / "new.bin", ToBytes("an earlier NEW"));
    ToolRun run = Zpf(std::string("apply --quiet ") + force + Paths());
    // The empty force text stands for a run without any force option.
    if (*force == '\0') {
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_EQ(run.err, "zpf apply: NEW '" + dir.Str("new.bin") + "' exists; -f or --force replaces it\n");
      EXPECT_EQ(ReadFile(dir / "new.bin"), ToBytes("an earlier NEW"));
    } else {
      EXPECT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(ReadFile(dir / "new.bin"), newFile);
    }
  }
}

// The tool's paths are the utility's: a name in another case finds the one
// file of that name, backslashes separate, and a NEW that exists under
// another case is that file (refused unless forced, then replaced).
TEST_F(Tool, ApplyFindsFilesAsTheDriveMappingDoes) {
  WritePatch();
  std::string backslashed = dir.Str("p.zpf");
  // Replaces only the last separator, the one before "p.zpf". The single quotes at the next line
  // keep the shell from eating the backslash.
  backslashed[backslashed.rfind('/')] = '\\';
  // OLD.Bin and NEW.BIN differ only in case from old.bin and the NEW that the first run creates.
  const std::string arguments = "'" + backslashed + "' " + dir.Str("OLD.Bin") + " " + dir.Str("NEW.BIN");
  ToolRun run = Zpf("apply --quiet " + arguments);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(ReadFile(dir / "NEW.BIN"), newFile);

  // NEW now exists as lowercase new.bin, which the uppercase NEW.BIN operand must match.
  std::filesystem::rename(dir / "NEW.BIN", dir / "new.bin");
  WriteFile(dir / "new.bin", ToBytes("an earlier NEW"));
  run = Zpf("apply --quiet " + arguments);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "zpf apply: NEW '" + dir.Str("NEW.BIN") + "' exists; -f or --force replaces it\n");
  run = Zpf("apply --quiet --force " + arguments);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(ReadFile(dir / "new.bin"), newFile);
  // The forced run replaced new.bin in place and did not add a second file in another case.
  EXPECT_FALSE(std::filesystem::exists(dir / "NEW.BIN"));
}

// Every failure keeps the engine's status and text and adds the system's
// reason; OLD that is no regular file (a folder, a device, a FIFO without a
// writer) is refused at once instead of read or waited on.
TEST_F(Tool, ApplyErrorsGiveTheSystemsReason) {
  WritePatch();
  WriteFile(dir / "file", ToBytes("a file, not a folder"));
  std::filesystem::create_directory(dir / "folder");
  // 8192 bytes is 2048 blocks of 4, matching the Finish call below.
  const Bytes large = PatternBytes(8192, 3);  // more than the 1 KiB a limit below allows
  TestPatch largePatch = LiteralPatch(oldFile, large);
  largePatch.Finish(oldFile, large, 4, 2048);
  WriteFile(dir / "large.zpf", largePatch.Serialize());
  // With no writer, opening this FIFO for reading would block; the timeout bounds the run if the
  // tool opened it anyway.
  ASSERT_EQ(mkfifo(dir.Str("fifo").c_str(), 0600), 0);
  const std::string patch = dir.Str("p.zpf"), old = dir.Str("old.bin"), nw = dir.Str("new.bin");
  const struct {
    const char* what;
    std::string arguments;
    std::string error;
    // The bash ulimit -f counts 1024-byte blocks. Ignoring SIGXFSZ makes an over-limit write fail
    // with "File too large" instead of killing the tool.
    const char* limit;  // shell commands run before the tool
  } cases[] = {
      {"no PATCH", dir.Str("none.zpf") + " " + old + " " + nw,
       "PATCH '" + dir.Str("none.zpf") + "': Can't open ZPF file! (status 2): No such file or directory", ""},
      {"no OLD", patch + " " + dir.Str("none") + " " + nw,
       "OLD '" + dir.Str("none") + "': Can't open OLD file! (status 7): No such file or directory", ""},
      {"OLD a folder", patch + " " + dir.Str("folder") + " " + nw,
       "OLD '" + dir.Str("folder") + "': Incorrect OLD file! (status 6): Is a directory", ""},
      {"OLD a device", patch + " /dev/zero " + nw,
       "OLD '/dev/zero': Incorrect OLD file! (status 6): Not a regular file", ""},
      {"OLD a FIFO", patch + " " + dir.Str("fifo") + " " + nw,
       "OLD '" + dir.Str("fifo") + "': Incorrect OLD file! (status 6): Not a regular file", ""},
      {"NEW below a file", patch + " " + old + " " + dir.Str("file/new.bin"),
       "NEW '" + dir.Str("file/new.bin") + "': Can't create NEW file! (status 8): Not a directory", ""},
      {"no room for NEW", dir.Str("large.zpf") + " " + old + " " + nw,
       "NEW '" + nw + "': General failure: NEW file corrupted! (status 9): File too large",
       "trap '' XFSZ; ulimit -f 1; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // exec makes the tool replace the shell, so the ulimit and ignored signal apply to it. timeout
    // ends it after 20 seconds.
    std::string command = std::string(c.limit) + "exec timeout 20 " + ZPF_TOOL + " apply " + c.arguments +
                          " >" + dir.Str("out") + " 2>" + dir.Str("err") + " </dev/null";
    // Runs under bash so that the trap and ulimit in the case's prefix run in the same shell that
    // then execs the tool.
    int raw = std::system(("bash -c \"" + command + "\"").c_str());
    Bytes err = ReadFile(dir / "err");
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    EXPECT_EQ(std::string(err.begin(), err.end()), "zpf apply: " + c.error + "\n");
    // Every case here fails, so NEW must not exist.
    EXPECT_FALSE(std::filesystem::exists(dir / "new.bin"));
  }
}

// A link planted where the tool once put its temporary (NEW's name, a fixed
// text and the process id, which `exec` keeps) changes nothing: the file it
// leads to keeps its bytes and its mode.
TEST_F(Tool, ApplyWritesNoPlantedLink) {
  WritePatch();
  // Both a symbolic link and a hard link to the victim are tried.
  for (const char* link : {"ln -s", "ln"}) {
    SCOPED_TRACE(link);
    std::filesystem::remove(dir / "new.bin");
    WriteFile(dir / "victim", ToBytes("someone else's file"));
    ASSERT_EQ(chmod(dir.Str("victim").c_str(), 0600), 0);
    // $$ is the shell's process id, and exec hands that id to the tool, so the link sits under the
    // name the tool would compute.
    std::string command = std::string(link) + " " + dir.Str("victim") + " " + dir.Str("new.bin") +
                          ".zpf-apply-$$ && exec " + ZPF_TOOL + " apply --quiet " + Paths();
    // Zero only if the link was made and the tool then exited 0.
    ASSERT_EQ(std::system(("sh -c '" + command + "'").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "new.bin"), newFile);
    EXPECT_EQ(ReadFile(dir / "victim"), ToBytes("someone else's file"));
    struct stat st;
    ASSERT_EQ(stat(dir.Str("victim").c_str(), &st), 0);
    // The victim's permission bits must still be 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Removes each temporary-named entry. For any other entry it removes dir/"none", which does
    // not exist, so nothing happens.
    for (auto& entry : std::filesystem::directory_iterator(dir / "."))
      std::filesystem::remove(entry.path().filename().string().find(".zpf-apply-") != std::string::npos
                                  ? entry.path()
                                  : dir / "none");
  }
}

// Each line is searched for anywhere in stdout. The password line has no newline, so any text
// after "yes" is accepted.
TEST_F(Tool, InfoShowsFieldsAndStrings) {
  WritePatch("pw");
  ToolRun run = Zpf("info " + dir.Str("p.zpf"));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  for (const std::string& line : {
           std::string("Block size:       4 bytes\n"),
           std::string("Block count:      3\n"),
           std::string("NEW size:         9 bytes\n"),
           "OLD CRC-32:       0x" +
               [&] {
                 char hex[9];
                 snprintf(hex, sizeof hex, "%08X", Crc(oldFile));
                 return std::string(hex);
               }() +
               "\n",
           std::string("NEW write time:   2000-01-01 00:00:00 UTC (946684800)\n"),
           std::string("Password:         yes"),
           std::string("Author:           \"Test author\"\n"),
           std::string("OLD name:         \"OLD.DLL\"\n"),
           std::string("Comment:          \"line\\x01\"\n"),
       })
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST_F(Tool, InfoReportsUnreadableFiles) {
  ToolRun run = Zpf("info " + dir.Str("absent.zpf"));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("Can't open ZPF file!"), std::string::npos);

  // Another version: the fixed fields are shown, the strings are not read.
  oldFile = PatternBytes(32, 1);
  TestPatch other = LiteralPatch(oldFile, PatternBytes(9, 2));
  // The 5 bytes copy "1.40" and its terminating NUL.
  memcpy(other.header.version, "1.40", 5);
  WriteFile(dir / "other.zpf", other.Serialize());
  run = Zpf("info " + dir.Str("other.zpf"));
  // On a version mismatch, info still prints the fixed fields to stdout, then exits 1 without
  // reading the strings.
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.out.find("Version:          \"1.40\"\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Author:"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("ZPF file version mismatch!"), std::string::npos);

  WriteFile(dir / "junk.zpf", ToBytes("not a patch"));
  run = Zpf("info " + dir.Str("junk.zpf"));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("Invalid ZPF file!"), std::string::npos);
}

}  // namespace
