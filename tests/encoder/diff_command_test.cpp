// zpf diff as a user runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "platform/bundle.h"
#include "tests/encoder/test_data.h"
#include "zpf/zpf.h"

namespace {

struct ToolRun {
  int exitStatus;
  std::string out, err;
};

class DiffCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    old = CodeLike(3000, 0, 1);
    nw = Edit(CodeLike(3000, 0x10, 1), 8, 2);
    WriteFile(dir / "old.bin", old);
    WriteFile(dir / "new.bin", nw);
  }

  ToolRun Zpf(const std::string& arguments, const std::string& environment = "",
              const char* tool = ZPF_TOOL) {
    std::string command = environment + std::string(tool) + " " + arguments + " >" + (dir / "out") + " 2>" +
                          (dir / "err") + " </dev/null";
    int raw = std::system(command.c_str());
    Bytes out = ReadFile(dir / "out"), err = ReadFile(dir / "err");
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    return {status, std::string(out.begin(), out.end()), std::string(err.begin(), err.end())};
  }

  std::string Paths() { return (dir / "old.bin") + " " + (dir / "new.bin") + " " + (dir / "p.zpf"); }

  TempDir dir;
  Bytes old, nw;
};

TEST_F(DiffCommand, BuildsAVerifiedPatchThatTheEngineApplies) {
  ToolRun run = Zpf("diff --author Ann --comment 'level 2' " + Paths());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("verified"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "p.zpf.verify"));
  ZPF_HEADINFO info;
  ASSERT_EQ(ZPF_ReadHead((dir / "p.zpf").c_str(), &info), 1);
  EXPECT_STREQ(info.oldName, "old.bin");  // bare names, no folder
  EXPECT_STREQ(info.newName, "new.bin");
  EXPECT_STREQ(info.authorName, "Ann");
  EXPECT_STREQ(info.comment, "level 2");
  EXPECT_EQ(info.hasPassword, 0);
  ASSERT_EQ(ZPF_Patch((dir / "p.zpf").c_str(), (dir / "old.bin").c_str(), (dir / "out.bin").c_str()), ZPF_OK);
  EXPECT_TRUE(ReadFile(dir / "out.bin") == nw);
}

TEST_F(DiffCommand, StoresNewsWriteTimeOrTheGivenTime) {
  const char* touch = "touch -m -d @1600000000 ";
  ASSERT_EQ(std::system((touch + (dir / "new.bin")).c_str()), 0);
  ASSERT_EQ(Zpf("diff --quiet " + Paths()).exitStatus, 0);
  ASSERT_EQ(ZPF_Patch((dir / "p.zpf").c_str(), (dir / "old.bin").c_str(), (dir / "a.bin").c_str()), ZPF_OK);
  struct stat st;
  ASSERT_EQ(stat((dir / "a.bin").c_str(), &st), 0);
  EXPECT_NEAR(double(st.st_mtime), 1600000000.0, 2.0);  // the file system keeps two-second steps

  ToolRun run = Zpf("diff --quiet --force --time 1234567890 " + Paths());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(ZPF_Patch((dir / "p.zpf").c_str(), (dir / "old.bin").c_str(), (dir / "b.bin").c_str()), ZPF_OK);
  ASSERT_EQ(stat((dir / "b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
}

// Reading NEW moves its access time: the header must not carry it.
TEST_F(DiffCommand, SameFilesGiveTheSameBytes) {
  const std::string newPath = dir / "new.bin";
  ASSERT_EQ(std::system(("touch -m -d @1600000000 " + newPath).c_str()), 0);
  Bytes patches[2];
  // Times ahead of the clock: a relatime mount leaves them as set.
  const char* accessTimes[2] = {"@4000000000", "@4100000000"};
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(std::system((std::string("touch -a -d ") + accessTimes[run] + " " + newPath).c_str()), 0);
    ASSERT_EQ(Zpf("diff --quiet --force " + Paths()).exitStatus, 0);
    patches[run] = ReadFile(dir / "p.zpf");
  }
  EXPECT_TRUE(patches[0] == patches[1]);
}

// After a deletion past the first 16 MiB of OLD, the reach of a jump, no
// copy lines up again: the summary says how much of NEW that costs.
TEST_F(DiffCommand, SummaryTellsWhatTheFormatCannotReach) {
  // NEW is OLD's last 2 MiB, first reached by a jump below 16 MiB.
  const size_t kOld = (size_t(35) << 20) / 2, kNew = size_t(2) << 20;
  Bytes far = RandomBytes(kOld, 12), tail(far.end() - long(kNew), far.end()), shorter = tail;
  shorter.erase(shorter.begin() + long(kNew / 2), shorter.begin() + long(kNew / 2) + 100);
  WriteFile(dir / "old.bin", far);
  WriteFile(dir / "new.bin", shorter);
  ToolRun run = Zpf("diff " + Paths());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("of NEW are stored whole: OLD holds them past the first 16 MiB"), std::string::npos)
      << run.out;
  // An edit the format can follow gets no such line.
  WriteFile(dir / "new.bin", tail);
  run = Zpf("diff --force " + Paths());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out.find("stored whole"), std::string::npos) << run.out;
}

TEST_F(DiffCommand, PasswordBlockSizeEffortAndJobs) {
  ToolRun run = Zpf("diff --password pw --block-size 12 --effort 3 --jobs 2 " + Paths());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  ZPF_HEADINFO info;
  ASSERT_EQ(ZPF_ReadHead((dir / "p.zpf").c_str(), &info), 1);
  EXPECT_EQ(info.blockSize, 12);
  EXPECT_EQ(info.hasPassword, 1);
  ZPF_SetPassword("pw");
  EXPECT_EQ(ZPF_Patch((dir / "p.zpf").c_str(), (dir / "old.bin").c_str(), (dir / "c.bin").c_str()), ZPF_OK);
}

// The size `zpf info --stored` shows, or 0 when it shows none.
uint64_t ShownStoredSize(const std::string& out) {
  const size_t at = out.find("Stored size:");
  return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 12, nullptr, 10);
}

uint64_t StoredSizeOf(const Bytes& patch) {
  std::vector<uint8_t> stored;
  return BundleEncode(BundleMethod::Zstd, patch.data(), patch.size(), &stored) ? stored.size() : 0;
}

// What the packer stores a patch as: zstd, or LZMA2 or the patch's streams
// where they are enough smaller.
BundleEntry PackerStores(const Bytes& patch) {
  const BundleResource resource{0, 0, patch.data(), patch.size(), BundleMethod::ZpfStreams};
  std::vector<uint8_t> stored;
  BundleEntry entry{};
  BundleStore(resource, &stored, &entry);
  return entry;
}

// Planned for its compressed size, the patch rebuilds NEW and is stored in
// fewer bytes than the smallest raw patch; `zpf info --stored` shows the
// bytes the packer stores.
TEST_F(DiffCommand, PlanForCompressedStoresSmallerAndApplies) {
  old = CodeLike(6000, 0, 21);
  nw = Edit(CodeLike(6000, 0x40, 21), 12, 22);
  WriteFile(dir / "old.bin", old);
  WriteFile(dir / "new.bin", nw);
  const std::string raw = dir / "raw.zpf";
  ASSERT_EQ(
      Zpf("diff -q --plan-for raw " + (dir / "old.bin") + " " + (dir / "new.bin") + " " + raw).exitStatus, 0);
  ToolRun run = Zpf("diff --plan-for=compressed " + Paths());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("verified"), std::string::npos) << run.out;
  ASSERT_EQ(ZPF_Patch((dir / "p.zpf").c_str(), (dir / "old.bin").c_str(), (dir / "out.bin").c_str()), ZPF_OK);
  EXPECT_TRUE(ReadFile(dir / "out.bin") == nw);

  const Bytes planned = ReadFile(dir / "p.zpf");
  EXPECT_LT(StoredSizeOf(planned), StoredSizeOf(ReadFile(raw)));
  run = Zpf("info --stored " + (dir / "p.zpf"));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(ShownStoredSize(run.out), PackerStores(planned).storedSize) << run.out;
  EXPECT_NE(run.out.find(" bytes of " + std::to_string(planned.size()) + " ("), std::string::npos) << run.out;
  EXPECT_EQ(ShownStoredSize(Zpf("info " + (dir / "p.zpf")).out), 0u);  // only when asked: it takes time
}

// A patch of new text is stored as streams by the packer, and `zpf info
// --stored` says so with their size, not zstd's.
TEST_F(DiffCommand, StoredSizeIsTheOneThePackerChooses) {
  std::string text;
  for (int line = 0; text.size() < 200000; ++line)
    text += "block " + std::to_string(line * 7 % 1000) + " copies " + std::to_string(line % 13) + "\r\n";
  WriteFile(dir / "old.bin", CodeLike(3000, 0, 5));
  WriteFile(dir / "new.bin", Bytes(text.begin(), text.end()));
  ASSERT_EQ(Zpf("diff -q " + Paths()).exitStatus, 0);
  const Bytes patch = ReadFile(dir / "p.zpf");
  const BundleEntry packed = PackerStores(patch);
  ASSERT_EQ(packed.method, BundleMethod::ZpfStreams);
  ASSERT_LT(packed.storedSize, StoredSizeOf(patch));
  ToolRun run = Zpf("info --stored " + (dir / "p.zpf"));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(ShownStoredSize(run.out), packed.storedSize) << run.out;
  EXPECT_NE(run.out.find("streams as mendra-pack stores it"), std::string::npos) << run.out;
}

TEST_F(DiffCommand, UsageAndFailures) {
  const std::string missing = dir / "missing.bin", noFolder = dir / "no/such/folder/p.zpf";
  const struct {
    std::string arguments;
    int exitStatus;
    const char* errorMentions;
  } cases[] = {
      {"diff --help", 0, ""},
      {"diff", 2, "expects OLD, NEW and PATCH"},
      {"diff a b", 2, "expects OLD, NEW and PATCH"},
      {"diff a b c d", 2, "too many arguments"},
      {"diff --block-size 0 " + Paths(), 2, "--block-size"},
      {"diff --block-size 257 " + Paths(), 2, "--block-size"},
      {"diff --block-size 8x " + Paths(), 2, "--block-size"},
      {"diff --effort 0 " + Paths(), 2, "--effort"},
      {"diff --plan-for small " + Paths(), 2, "--plan-for takes 'raw' or 'compressed'"},
      {"diff --jobs 0 " + Paths(), 2, "--jobs"},
      {"diff --jobs 257 " + Paths(), 2, "--jobs"},
      {"diff --time -1 " + Paths(), 2, "--time"},
      {"diff --password", 2, "needs a value"},
      {"diff --fast " + Paths(), 2, "unknown option"},
      {"diff " + missing + " " + (dir / "new.bin") + " " + (dir / "p.zpf"), 1, "cannot open OLD file"},
      {"diff " + (dir / "old.bin") + " " + missing + " " + (dir / "p.zpf"), 1, "cannot open NEW file"},
      {"diff " + (dir / "old.bin") + " " + (dir / "new.bin") + " " + noFolder, 1, "cannot create patch file"},
      {"diff " + (dir / "old.bin") + " " + (dir / "new.bin") + " " + (dir / "old.bin"), 2, "is the OLD file"},
      {"diff " + (dir / "old.bin") + " " + (dir / "new.bin") + " " + (dir / "./new.bin"), 2,
       "is the NEW file"},
  };
  for (const auto& c : cases) {
    ToolRun run = Zpf(c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.arguments << "\n" << run.err;
    EXPECT_NE(run.err.find(c.errorMentions), std::string::npos) << c.arguments << "\n" << run.err;
    if (c.exitStatus == 0) {
      EXPECT_NE(run.out.find("Usage: zpf diff"), std::string::npos);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "p.zpf"));
  EXPECT_TRUE(ReadFile(dir / "old.bin") == old);  // never overwritten by a patch
  EXPECT_TRUE(ReadFile(dir / "new.bin") == nw);
}

// The command line as the peers read theirs, and PATCH replaced only when
// forced: `-q` is quiet, not a path; values after `=`; `-` refused by name.
TEST_F(DiffCommand, CommandLineConventionsAndForce) {
  const std::string patch = dir / "p.zpf";
  const struct {
    std::string arguments;
    bool patchBefore;  // PATCH exists before the run
    int exitStatus;
    std::string errorMentions;
  } cases[] = {
      {"diff -q " + Paths(), false, 0, ""},
      {"diff --jobs=2 --block-size=auto --quiet " + Paths(), false, 0, ""},
      {"diff -qj2 --effort=3 " + Paths(), false, 0, ""},
      {"diff -q -- " + Paths(), false, 0, ""},
      {"diff -q " + Paths(), true, 1, "PATCH '" + patch + "' exists; -f or --force replaces it"},
      {"diff -qf " + Paths(), true, 0, ""},
      {"diff --quiet --force " + Paths(), true, 0, ""},
      {"diff -q " + (dir / "old.bin") + " " + (dir / "new.bin") + " -", false, 2,
       "'-' (standard input or output)"},
      {"diff -q - " + (dir / "new.bin") + " " + patch, false, 2, "'-' (standard input or output)"},
      {"diff --jobs= " + Paths(), false, 2, "--jobs takes a number"},
      {"diff --no-verify=1 " + Paths(), false, 2, "--no-verify takes no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::filesystem::remove(patch);
    if (c.patchBefore) WriteFile(patch, {'o', 'l', 'd'});
    ToolRun run = Zpf(c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_NE(run.err.find(c.errorMentions), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.exitStatus == 0) {
      EXPECT_EQ(ZPF_Patch(patch.c_str(), (dir / "old.bin").c_str(), (dir / "check.bin").c_str()), ZPF_OK);
      std::filesystem::remove(dir / "check.bin");
    } else if (c.patchBefore) {
      EXPECT_TRUE(ReadFile(patch) == Bytes({'o', 'l', 'd'}));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "-"));
  }
}

// A link planted where zpf diff once put its temporaries (PATCH's name, a
// fixed text and the process id, which `exec` keeps) changes nothing.
TEST_F(DiffCommand, WritesNoPlantedLink) {
  const std::string victim = dir / "victim";
  for (const char* link : {"ln -s", "ln"})
    for (const char* infix : {".part-", ".verify-"}) {
      SCOPED_TRACE(std::string(link) + " " + infix);
      std::filesystem::remove(dir / "p.zpf");
      WriteFile(victim, {'m', 'i', 'n', 'e'});
      ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
      std::string planted = (dir / "p.zpf") + infix + "$$";
      std::string command =
          std::string(link) + " " + victim + " " + planted + " && exec " + ZPF_TOOL + " diff -q " + Paths();
      ASSERT_EQ(std::system(("sh -c '" + command + "'").c_str()), 0);
      EXPECT_TRUE(ReadFile(victim) == Bytes({'m', 'i', 'n', 'e'}));
      struct stat st;
      ASSERT_EQ(stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(ZPF_Patch((dir / "p.zpf").c_str(), (dir / "old.bin").c_str(), (dir / "check.bin").c_str()),
                ZPF_OK);
      std::filesystem::remove(dir / "check.bin");
      for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        if (entry.path().filename().string().rfind("p.zpf.", 0) == 0) std::filesystem::remove(entry.path());
    }
}

// Anything but a regular file the format can hold is refused by name before
// it is read: a folder once ended in std::bad_alloc.
TEST_F(DiffCommand, RefusesInputsThatAreNoUsableFile) {
  std::filesystem::create_directory(dir / "folder");
  const std::string huge = dir / "huge.bin";
  WriteFile(huge, {});
  std::filesystem::resize_file(huge, 0x100000000ull);  // sparse: nothing is written
  const std::string folder = dir / "folder", oldFile = dir / "old.bin", newFile = dir / "new.bin",
                    patch = dir / "p.zpf";
  const struct {
    std::string oldPath, newPath, error;
  } cases[] = {
      {folder, newFile, "OLD '" + folder + "' is a folder, not a file"},
      {oldFile, folder, "NEW '" + folder + "' is a folder, not a file"},
      {oldFile, "/dev/null", "NEW '/dev/null' is not a regular file"},
      {huge, newFile, "OLD file '" + huge + "' is too large for the ZPF format (4294967296 bytes"},
  };
  for (const auto& c : cases) {
    ToolRun run = Zpf("diff " + c.oldPath + " " + c.newPath + " " + patch);
    EXPECT_EQ(run.exitStatus, 1) << c.error << "\n" << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(patch));
  }
}

// Interrupted as it writes the patch, zpf diff leaves no unproven patch
// behind, and still ends by the signal.
TEST_F(DiffCommand, InterruptLeavesNoPatch) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(signal);
    std::string environment =
        std::string("LD_PRELOAD=") + ZPF_INTERRUPT_SHIM +
        " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ZPF_INTERRUPT_PATH=.part-"
        " ZPF_INTERRUPT_SIGNAL=" +
        std::to_string(signal) + " ";
    ToolRun run = Zpf("diff " + Paths(), environment, ZPF_SHARED_TOOL);  // a static tool loads no shim
    EXPECT_EQ(run.exitStatus, 128 + signal) << run.err;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "."))
      EXPECT_TRUE(entry.path().filename() == "old.bin" || entry.path().filename() == "new.bin" ||
                  entry.path().filename() == "out" || entry.path().filename() == "err")
          << entry.path();
  }
}

TEST_F(DiffCommand, EmptyNewIsBuiltAndVerified) {
  WriteFile(dir / "new.bin", {});
  ToolRun run = Zpf("diff " + Paths());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  ASSERT_EQ(ZPF_Patch((dir / "p.zpf").c_str(), (dir / "old.bin").c_str(), (dir / "e.bin").c_str()), ZPF_OK);
  EXPECT_TRUE(ReadFile(dir / "e.bin").empty());
}

}  // namespace
