// Phases 1 and 2: patch export and the version check.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "phases/catalogue.h"
#include "phases/phases.h"
#include "tests/phases/phase_fixture.h"

namespace {

// Fixture for phase 1. It adds nothing to PhaseTest, so each test starts with a fresh temporary
// drive, a reset catalogue and the three fixture files.
class ExportPatchesTest : public PhaseTest {};

// Phase 1 writes each patch resource of the loaded package into the staged directory. It clears
// the ResourceId of every catalogue entry that has no resource. The expected listing is built by
// walking the catalogue in order, and only names found in patched_ are marked OK.
TEST_F(ExportPatchesTest, WritesEachPatchAndDropsTheEntriesWithoutOne) {
  Package package = StandardPackage();
  LoadPackage(package);
  // These are leftovers of an earlier run. VNTLBASE.DLL has a backup copy equal to its installed
  // file, while VNTLRES.DLL has a backup copy but no installed file. The last two assertions show
  // which of these the phase removes.
  WriteFile(Backup("VNTLBASE.DLL"), ToBytes("left by an earlier run"));
  WriteFile(Installed("VNTLBASE.DLL"), ToBytes("left by an earlier run"));
  WriteFile(Backup("VNTLRES.DLL"), ToBytes("left by an earlier run, not installed now"));

  PhaseRun run = Run(ExportPatches);

  std::string expected = "Exporting file patches....\n";
  for (const CatalogueEntry& entry : FileCatalogue) {
    bool carried = false;
    // An entry is carried when its name matches one of the fixture's three files, because
    // StandardPackage holds patch resources only for patched_.
    for (const ProductFile& file : patched_) carried = carried || std::string(file.name) == entry.Name;
    expected += std::string("\tExporting patch for file ") + entry.Name + "...." +
                (carried ? "OK\n" : "no patch necessary\n");
    // After the phase, ResourceId serves as the "needs work" flag: it is nonzero for exactly the
    // carried entries and zero for every dropped one. The Listing helpers of the later phases test
    // it the same way.
    EXPECT_EQ(carried, entry.ResourceId != 0) << entry.Name;
  }
  // A phase returns 1 when it finishes and 0 when it stops at an error, as the failure tests show.
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(expected, run.console);
  // The log must hold the console text with CR LF line ends, after the run header (see LogText).
  ExpectLogged(expected);
  // A staged patch is named after the base of the catalogue name with .PAT: VNTLCOMN.DLL gives
  // VNTLCOMN.PAT, and VNTBACK\\VBKUI.DLL gives VBKUI.PAT.
  EXPECT_EQ(package[1000], ReadFile(Staged("VNTLCOMN.PAT")));
  EXPECT_EQ(package[4003], ReadFile(Staged("VBKUI.PAT")));  // survives the drop of VBKUI.HLP after it
  EXPECT_EQ(package[5002], ReadFile(Staged("VNTTRAY.PAT")));
  // A dropped entry's old backup copy goes only where the installed file
  // holds its bytes.
  EXPECT_FALSE(Exists(Backup("VNTLBASE.DLL")));
  EXPECT_EQ(ToBytes("left by an earlier run, not installed now"), ReadFile(Backup("VNTLRES.DLL")));
}

// VBKUI.DLL (index 28) and VBKUI.HLP (index 29) share VBKUI.PAT. Only the later entry has a
// resource here, so the earlier entry is dropped, yet the shared file still ends up holding the
// 4004 patch.
TEST_F(ExportPatchesTest, ASharedPatchFileBelongsToTheEntryWithTheResourceEvenWhenItComesSecond) {
  // Any valid patch serves, since only its bytes are compared.
  Bytes patch = MakePatch(MakeContent(500, 3), MakeContent(600, 4));
  LoadPackage({{4004, patch}});  // VNTBACK\\VBKUI.HLP, after VBKUI.DLL

  ASSERT_EQ(1, Run(ExportPatches).result);

  EXPECT_EQ(0, FileCatalogue[28].ResourceId);
  EXPECT_EQ(4004, FileCatalogue[29].ResourceId);
  EXPECT_EQ(patch, ReadFile(Staged("VBKUI.PAT")));
}

TEST_F(ExportPatchesTest, StopsAtAPatchThatCannotBeWritten) {
  LoadPackage(StandardPackage());
  // Removing the staged directory makes the very first write fail; that write is for VNTLCOMN.DLL
  // at index 0.
  RemoveTree("VINTREL\\Mendra15.2\\PATCHED");

  PhaseRun run = Run(ExportPatches);

  const std::string expected =
      "Exporting file patches....\n"
      "\tExporting patch for file VNTLCOMN.DLL....\n"
      "Fatal error.  Can't open 'T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTLCOMN.PAT' for writing.\n"
      "I/O error occurred\n";
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(expected, run.console);
  ExpectLogged(expected);
  // Identifier 1001 is not in the package, so a completed phase would have cleared it. It is still
  // set because the phase returned before reaching entry 1.
  EXPECT_EQ(1001, FileCatalogue[1].ResourceId);  // later entries are not visited
}

// Fixture for phase 2. SetUp brings the drive to the state after a successful phase 1, then
// empties the log so that only phase 2's messages are compared.
class CheckFileVersionsTest : public PhaseTest {
 protected:
  void SetUp() override {
    PhaseTest::SetUp();
    LoadPackage(StandardPackage());
    InstallOldRevision();
    ASSERT_EQ(1, Run(ExportPatches).result);
    truncateLog();
  }
  // Truncates the log file to zero bytes.
  void truncateLog() { WriteFile("VINTREL\\Mendra.Log", {}); }

  // The expected listing when every entry before `stopAt` passed and the
  // entry at `stopAt` prints `tail` after its progress line.
  std::string Listing(const std::string& stopAt, const std::string& tail,
                      const std::set<std::string>& absent = {}) const {
    std::string text = "Checking file versions....\n";
    for (const CatalogueEntry& entry : FileCatalogue) {
      std::string name = entry.Name;
      // Entries dropped in phase 1 print only "no patch necessary". Names in `absent` also end
      // with ResourceId 0, but they were still carried when phase 2 began, so they get a full
      // check line.
      if (entry.ResourceId == 0 && absent.count(name) == 0) {
        text += "\tChecking " + name + "....no patch necessary\n";
        continue;
      }
      text += "\tChecking " + name + "....";
      // The listing stops with the failing entry's line left open, and `tail` carries its error
      // text. With an empty stopAt no name matches, and the whole listing is returned.
      if (name == stopAt) return text + tail;
      text += absent.count(name) ? "file not processed\n" : "OK\n";
    }
    return text;
  }
};

TEST_F(CheckFileVersionsTest, PassesTheExpectedRevisions) {
  PhaseRun run = Run(CheckFileVersions);
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(Listing("", ""), run.console);
  ExpectLogged(run.console);
}

// The backup copy of an absent file may be the only copy of its old
// revision left: it stays.
TEST_F(CheckFileVersionsTest, DropsAnEntryWhoseInstalledFileIsAbsentAndKeepsItsBackupCopy) {
  RemoveTree(Installed("VNTBACK\\VBKUI.DLL"));
  WriteFile(Backup("VNTBACK\\VBKUI.DLL"), ToBytes("earlier copy"));

  PhaseRun run = Run(CheckFileVersions);

  EXPECT_EQ(1, run.result);
  EXPECT_EQ(Listing("", "", {"VNTBACK\\VBKUI.DLL"}), run.console);
  EXPECT_EQ(0, FileCatalogue[28].ResourceId);
  EXPECT_EQ(ToBytes("earlier copy"), ReadFile(Backup("VNTBACK\\VBKUI.DLL")));
  EXPECT_TRUE(Exists(Staged("VBKUI.PAT")));  // the patch file stays for the clean-up
}

TEST_F(CheckFileVersionsTest, AWrongRevisionStopsBeforeAnythingChanges) {
  // Installing the new revision makes the file differ from the old revision the patch expects.
  WriteFile(Installed("VNTBACK\\VBKUI.DLL"), patched_[1].newData);  // already updated

  PhaseRun run = Run(CheckFileVersions);

  const std::string tail =
      "difference error occurred\n"
      "\a\n\nAn unrecoverable error occurred.\n\n"
      "The file 'VNTBACK\\VBKUI.DLL' is not the proper revision.\n"
      "The proper version of Vintrel Professional is not installed to apply this mendra.\n\n"
      "If you have previously applied any private fixes for Vintrel Professional,\n"
      "you must restore the previous versions of files before proceeding.\n\n";
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(Listing("VNTBACK\\VBKUI.DLL", tail), run.console);
  ExpectLogged(run.console);
  // The failing entry keeps its identifier, and no installed file changes. VNTTRAY.EXE, which
  // comes after the failure, still holds its old revision.
  EXPECT_EQ(4003, FileCatalogue[28].ResourceId);
  EXPECT_EQ(patched_[1].newData, ReadFile(Installed("VNTBACK\\VBKUI.DLL")));
  EXPECT_EQ(patched_[2].oldData, ReadFile(Installed("VNTTRAY.EXE")));
}

// Each case breaks the staged VNTLCOMN.PAT in its own way. The return code and text of
// ZPF_ReadHead appear in the message: 0, -1 or -2.
TEST_F(CheckFileVersionsTest, AnUnreadablePatchHeaderStopsEvenForAnAbsentFile) {
  struct Case {
    const char* what;
    size_t offset;  // byte of VNTLCOMN.PAT to damage; npos deletes the file
    const char* error;
  };
  const Case cases[] = {
      {"deleted", std::string::npos,
       "0, T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTLCOMN.PAT, error 'Can't open ZPF file!'"},
      {"magic", 1, "-1, T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTLCOMN.PAT, error 'Invalid ZPF file!'"},
      {"version", 6,
       "-2, T:\\VINTREL\\Mendra15.2\\PATCHED\\VNTLCOMN.PAT, error 'ZPF file version mismatch!'"},
  };
  RemoveTree(Installed("VNTLCOMN.DLL"));  // the header is read before presence is tested
  Bytes patch = ReadFile(Staged("VNTLCOMN.PAT"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the intact copy that was read once before the loop, so damage does not
    // pile up across cases. A case that rewrites the file also restores the one that the deleted
    // case removed.
    Bytes damaged = patch;
    if (c.offset == std::string::npos) {
      RemoveTree(Staged("VNTLCOMN.PAT"));
    } else {
      damaged[c.offset] = '9';
      WriteFile(Staged("VNTLCOMN.PAT"), damaged);
    }
    // The log is emptied before each case so that ExpectLogged compares a single run.
    truncateLog();

    PhaseRun run = Run(CheckFileVersions);

    EXPECT_EQ(0, run.result);
    EXPECT_EQ(Listing("VNTLCOMN.DLL",
                      "read error occurred\n\nError, ZPF_ReadHead() " + std::string(c.error) + "\n"),
              run.console);
    ExpectLogged(run.console);
    // A header error does not drop the entry, even though its installed file is absent.
    EXPECT_EQ(1000, FileCatalogue[0].ResourceId);
  }
}

}  // namespace
