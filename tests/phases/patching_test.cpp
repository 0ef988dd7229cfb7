// Phase 4: rebuilding the changed files into the patched directory.
#include <gtest/gtest.h>

#include <string>

#include "phases/catalogue.h"
#include "phases/phases.h"
#include "phases/progress.h"
#include "tests/phases/phase_fixture.h"
#include "zpf/zpf.h"

namespace {

// PlanProgress splits a block count into an engine report interval and a relay stride. Traced from
// the cases, interval is blockCount / 10 + 1 while that fits in int16_t (99 gives 10, 100 gives
// 11, 327669 gives 32767). Past that point the interval stays at 32767 and the stride grows
// instead. In each case the stride is the smallest one that keeps the dots to ten or fewer.
TEST(PlanProgress, AtMostTenDotsAndAnIntervalThatFitsSixteenBits) {
  struct Case {
    uint32_t blockCount;
    int16_t interval;
    uint32_t stride;
  };
  const Case cases[] = {
      {0, 1, 1},          {9, 1, 1},           {10, 2, 1},
      {99, 10, 1},        {100, 11, 1},        {327669, 32767, 1},
      {327670, 32767, 2}, {1000000, 32767, 4}, {0xFFFFFFFFu, 32767, 13108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockCount);
    ProgressPlan plan = PlanProgress(c.blockCount);
    EXPECT_EQ(c.interval, plan.interval);
    EXPECT_EQ(c.stride, plan.stride);
    // Dots fall on blocks that are multiples of interval * stride.
    uint64_t step = static_cast<uint64_t>(plan.interval) * plan.stride;
    // One dot falls on each multiple of step below blockCount, block 0 included, which is
    // ceil(blockCount / step) in integers. For example, 1000000 blocks with step 32767 * 4 =
    // 131068 give 999999 / 131068 + 1 = 8 dots, whereas stride 3 would give 11.
    uint64_t dots = c.blockCount == 0 ? 0 : (c.blockCount - 1) / step + 1;
    EXPECT_LE(dots, 10u);
  }
}

// This fixture is used only for its temporary drive; the test calls the engine directly instead of
// going through a phase.
class ProgressRelayTest : public PhaseTest {};

// With a stride, only every stride-th report of the engine becomes a dot.
TEST_F(ProgressRelayTest, PassesOnEveryStrideThReport) {
  // 144 bytes at block size 16 give nine or more blocks, so strides 3 and 4 both skip some
  // reports.
  Bytes oldData = MakeContent(9 * 16, 5);
  Bytes newData = Revise(oldData, 5);
  WriteFile("VINTREL\\P.PAT", MakePatch(oldData, newData, 16));
  WriteFile("VINTREL\\OLD.BIN", oldData);
  ZPF_HEADINFO header;
  ASSERT_EQ(1, ZPF_ReadHead("T:\\VINTREL\\P.PAT", &header));
  ASSERT_GE(header.blockCount, 9u);
  // A stride equal to the block count lets only the report at block 0 through, which gives a
  // single dot.
  for (uint32_t stride : {1u, 3u, 4u, header.blockCount}) {
    SCOPED_TRACE(stride);
    RemoveTree("VINTREL\\NEW.BIN");
    // Interval 1 has the engine report at every block, so the stride alone decides which reports
    // become dots.
    RegisterProgress({1, stride});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ZPF_OK, ZPF_Patch("T:\\VINTREL\\P.PAT", "T:\\VINTREL\\OLD.BIN", "T:\\VINTREL\\NEW.BIN"));
    // Reports at blocks 0, 1, 2, ...: dots at 0, stride, 2 * stride, ...
    EXPECT_EQ(std::string((header.blockCount - 1) / stride + 1, '.'),
              ::testing::internal::GetCapturedStdout());
  }
}

// Fixture for phase 4. SetUp brings the drive to the state after phases 1 to 3 have succeeded,
// with the log emptied.
class PatchFilesTest : public PhaseTest {
 protected:
  void SetUp() override {
    PhaseTest::SetUp();
    LoadPackage(StandardPackage());
    InstallOldRevision();
    ASSERT_EQ(1, Run(ExportPatches).result);
    ASSERT_EQ(1, Run(CheckFileVersions).result);
    ASSERT_EQ(1, Run(BackupFiles).result);
    WriteFile("VINTREL\\Mendra.Log", {});
  }

  // The dots the engine gives for the patch file of a catalogue name.
  std::string Dots(const std::string& name) const {
    char base[16];
    // BaseName drops the directory part, so VNTBACK\\VBKUI.DLL looks for its patch at the top of
    // PATCHED.
    BaseName(name.c_str(), base, sizeof base);
    ZPF_HEADINFO header;
    EXPECT_EQ(1, ZPF_ReadHead((std::string(WORK_DIR) + "\\PATCHED\\" + base + ".PAT").c_str(), &header));
    // This follows PlanProgress only while the interval fits in 16 bits, where the stride is 1;
    // the fixture's files are small enough for that. For example, 141 blocks give interval 15 and
    // 140 / 15 + 1 = 10 dots.
    uint32_t interval = header.blockCount / 10 + 1;
    return std::string(header.blockCount == 0 ? 0 : (header.blockCount - 1) / interval + 1, '.');
  }

  // The listing up to `stopAt`, whose progress line ends in `tail`. With
  // dots, as the console shows it; without, as the log holds it.
  std::string Listing(bool withDots, const std::string& stopAt = "", const std::string& tail = "",
                      const std::string& alreadyApplied = "") const {
    std::string text = "Patching files....\n";
    for (const CatalogueEntry& entry : FileCatalogue) {
      std::string name = entry.Name;
      if (entry.ResourceId == 0) {
        text += "\tPatching " + name + "....no patch necessary\n";
        continue;
      }
      text += "\tPatching " + name + "....";
      // The stopping entry gets its open progress line plus `tail`. No later entry is listed,
      // because the phase never reaches one.
      if (name == stopAt) return text + tail;
      if (name == alreadyApplied) {
        text += "fix already applied!\n";
        continue;
      }
      // Dots appear only on the console; the log receives the same lines without them.
      text += (withDots ? Dots(name) : "") + "OK\n";
    }
    return text;
  }
};

TEST_F(PatchFilesTest, RebuildsEachFileFromItsBackupWithDotsOnTheConsoleOnly) {
  for (const ProductFile& file : patched_) RemoveTree(Installed(file.name));  // only the backup counts

  PhaseRun run = Run(PatchFiles);

  EXPECT_EQ(1, run.result);
  EXPECT_EQ(Listing(true), run.console);
  ExpectLogged(Listing(false));
  for (const ProductFile& file : patched_) EXPECT_EQ(file.newData, ReadFile(Staged(file.name))) << file.name;
  EXPECT_FALSE(Exists(Staged("VNTBACK\\VBKUI.HLP")));
}

TEST_F(PatchFilesTest, ARemainingStagedResultOfTheNewRevisionIsAlreadyApplied) {
  // Read-only, so the deletion before the patch leaves it in place.
  WriteFile(Staged("VNTLCOMN.DLL"), patched_[0].newData);
  SetReadOnly(Staged("VNTLCOMN.DLL"), true);

  PhaseRun run = Run(PatchFiles);

  EXPECT_EQ(1, run.result);
  // VNTLCOMN.DLL reports "fix already applied!" without dots, and the phase still returns 1.
  EXPECT_EQ(Listing(true, "", "", "VNTLCOMN.DLL"), run.console);
  EXPECT_EQ(patched_[2].newData, ReadFile(Staged("VNTTRAY.EXE")));  // the phase goes on
}

TEST_F(PatchFilesTest, AFailingPatchStopsThePhase) {
  Bytes damaged = patched_[1].oldData;
  // Flipping one bit of the backup makes the engine reject the old file, which is error 6
  // (ZPF_INCORRECT_OLD).
  damaged[100] ^= 1;
  WriteFile(Backup("VNTBACK\\VBKUI.DLL"), damaged);

  PhaseRun run = Run(PatchFiles);

  // The OLD file is checked before the first block: no dots.
  std::string tail = std::string("patch error occurred\n") +
                     "\nFatal Error.  Patch file error information:\n\tError code: 6\n"
                     "\tFile: T:\\VINTREL\\Mendra15.2\\PATCHED\\VBKUI.PAT\n\tError text: " +
                     ZPF_ErrorText(ZPF_INCORRECT_OLD) + "\n\n";
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(Listing(true, "VNTBACK\\VBKUI.DLL", tail), run.console);
  EXPECT_FALSE(Exists(Staged("VNTTRAY.EXE")));  // later entries are not visited
}

TEST_F(PatchFilesTest, ADamagedHeaderStopsThePhaseWithTheReadError) {
  Bytes patch = ReadFile(Staged("VNTTRAY.PAT"));
  // A bad first byte makes the header read fail with -1 before any block is patched, so the
  // progress line gets no dots.
  patch[0] = 'X';
  WriteFile(Staged("VNTTRAY.PAT"), patch);

  PhaseRun run = Run(PatchFiles);

  std::string tail =
      std::string("read error occurred\n") +
      "\nFatal Error.  Read patch error information:\n\tError code: -1\n"
      "\tFile: T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTTRAY.PAT\n\tError text: Invalid ZPF file!\n\n";
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(Listing(true, "VNTTRAY.EXE", tail), run.console);
  ExpectLogged(Listing(false, "VNTTRAY.EXE", tail));
}

TEST_F(PatchFilesTest, AnEntryThatNeedsNoWorkIsNotTouched) {
  // With the identifier cleared, VNTLCOMN.DLL needs no work, and its staged file must survive the
  // phase unchanged.
  FileCatalogue[0].ResourceId = 0;
  WriteFile(Staged("VNTLCOMN.DLL"), ToBytes("kept"));

  PhaseRun run = Run(PatchFiles);

  EXPECT_EQ(1, run.result);
  EXPECT_EQ(Listing(true), run.console);
  EXPECT_EQ(ToBytes("kept"), ReadFile(Staged("VNTLCOMN.DLL")));
}

}  // namespace
