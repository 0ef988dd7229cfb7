// Rules the package's tables must obey; the names themselves are data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "phases/catalogue.h"

namespace {

// Binary search is only correct if PatchResourceIds is sorted ascending, and
// ThePatchListHoldsThirtyFourKnownIdentifiers checks that order.
bool HasPatch(int32_t id) {
  return std::binary_search(PatchResourceIds, PatchResourceIds + PATCH_RESOURCE_COUNT, id);
}

// Takes the text by value and upper-cases each byte through unsigned char, because toupper on a
// negative char is undefined. Name comparisons use it to ignore case.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "NAME.EXT" with 1-8 and 1-3 characters a person can type in a plain name.
bool IsEightDotThree(const std::string& name) {
  size_t dot = name.find('.');
  // Rejects a name with no dot, a leading dot, or a base of more than 8 characters:
  // "ABCDEFGHI.DLL" has its dot at index 9 and fails. Only the first dot counts, so "A.B.C" passes
  // the length checks and then fails on its second dot.
  if (dot == std::string::npos || dot == 0 || dot > 8) return false;
  if (name.size() - dot - 1 < 1 || name.size() - dot - 1 > 3) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == dot) continue;
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Returns the text after the last backslash, or the whole name if there is none. Forward slashes
// do not separate here.
std::string FilePart(const char* name) {
  const char* slash = std::strrchr(name, '\\');
  return slash ? slash + 1 : name;
}

// With no dot, find gives npos and npos + 1 wraps to 0, so the whole upper-cased file part comes
// back.
std::string Extension(const char* name) {
  std::string file = FilePart(name);
  return Upper(file.substr(file.find('.') + 1));
}

// Positions are 1-based indices into FileCatalogue. Each position's id is firstId plus its offset
// within the range.
struct IdRange {
  int firstPosition, lastPosition;  // counted from 1, as the package describes them
  int32_t firstId;
  bool inBackupGroup;
};

// Example: position 24 falls in {22, 25, 2000}, so FileCatalogue[23] must hold 2002. Only
// positions 26-59 may carry the backup-group prefix.
constexpr IdRange ID_RANGES[] = {
    {1, 20, 1000, false}, {21, 21, 3000, false}, {22, 25, 2000, false},
    {26, 59, 4000, true}, {60, 62, 5000, false},
};

class FileCatalogueData : public ::testing::Test {
 protected:
  // Resetting on both sides keeps ids cleared by one test from leaking into the next.
  void SetUp() override { ResetFileCatalogue(); }
  void TearDown() override { ResetFileCatalogue(); }
};

TEST_F(FileCatalogueData, IdentifiersAscendWithinTheirRangesAndGroups) {
  for (const IdRange& range : ID_RANGES) {
    for (int position = range.firstPosition; position <= range.lastPosition; ++position) {
      const CatalogueEntry& entry = FileCatalogue[position - 1];
      SCOPED_TRACE(entry.Name);
      EXPECT_EQ(range.firstId + (position - range.firstPosition), entry.ResourceId);
      bool inGroup = std::strncmp(entry.Name, "VNTBACK\\", 8) == 0;
      EXPECT_EQ(range.inBackupGroup, inGroup);
      // Group names are checked after the 8-character prefix, so only their file part must be 8.3.
      EXPECT_TRUE(IsEightDotThree(inGroup ? entry.Name + 8 : entry.Name));
    }
  }
}

TEST_F(FileCatalogueData, ThePatchListHoldsThirtyFourKnownIdentifiers) {
  std::set<int32_t> catalogueIds;
  // The set drops duplicates, so the size check below passes only when every catalogue id is
  // distinct.
  for (const CatalogueEntry& entry : FileCatalogue) catalogueIds.insert(entry.ResourceId);
  EXPECT_TRUE(std::is_sorted(PatchResourceIds, PatchResourceIds + PATCH_RESOURCE_COUNT));
  for (int32_t id : PatchResourceIds) EXPECT_EQ(1u, catalogueIds.count(id)) << id;
  EXPECT_EQ(FILE_CATALOGUE_SIZE, static_cast<int>(catalogueIds.size()));
}

TEST_F(FileCatalogueData, OnlyTheSevenGroupPairsShareABaseNameAndTheFirstCarriesThePatch) {
  constexpr int PAIRS[][2] = {{29, 30}, {31, 32}, {37, 38}, {41, 42}, {43, 44}, {45, 46}, {54, 55}};
  std::set<std::pair<int, int>> expected;
  // Converts to 0-based indices to match the scan's (i, j) pairs, where i < j.
  for (const auto& pair : PAIRS) expected.insert({pair[0] - 1, pair[1] - 1});

  std::set<std::pair<int, int>> found;
  for (int i = 0; i < FILE_CATALOGUE_SIZE; ++i) {
    for (int j = i + 1; j < FILE_CATALOGUE_SIZE; ++j) {
      std::string a = FilePart(FileCatalogue[i].Name), b = FilePart(FileCatalogue[j].Name);
      // The all-pairs scan means any unexpected shared base name also lands in found and fails the
      // comparison.
      if (Upper(a.substr(0, a.find('.'))) == Upper(b.substr(0, b.find('.')))) found.insert({i, j});
    }
  }
  EXPECT_EQ(expected, found);
  for (const auto& [first, second] : expected) {
    EXPECT_TRUE(HasPatch(FileCatalogue[first].ResourceId)) << FileCatalogue[first].Name;
    EXPECT_FALSE(HasPatch(FileCatalogue[second].ResourceId)) << FileCatalogue[second].Name;
  }
}

TEST_F(FileCatalogueData, NamesAreUniqueAndTheGroupHoldsDataFilesBesidesModules) {
  std::set<std::string> names;
  std::set<std::string> groupExtensions;
  bool productModuleInFirstTwenty = false;
  for (int i = 0; i < FILE_CATALOGUE_SIZE; ++i) {
    EXPECT_TRUE(names.insert(Upper(FileCatalogue[i].Name)).second) << FileCatalogue[i].Name;
    if (std::strncmp(FileCatalogue[i].Name, "VNTBACK\\", 8) == 0) {
      groupExtensions.insert(Extension(FileCatalogue[i].Name));
    } else {
      std::string extension = Extension(FileCatalogue[i].Name);
      EXPECT_TRUE(extension == "DLL" || extension == "EXE") << FileCatalogue[i].Name;
    }
    // The condition i < 20 covers positions 1-20, the first id range.
    if (i < 20 && Upper(FileCatalogue[i].Name) == "VNTLCOMN.DLL") productModuleInFirstTwenty = true;
  }
  EXPECT_TRUE(productModuleInFirstTwenty);
  EXPECT_EQ((std::set<std::string>{"DLL", "DMD", "EXE", "FLT", "HLP", "INF"}), groupExtensions);
}

TEST_F(FileCatalogueData, ResetRestoresDroppedIdentifiers) {
  FileCatalogue[0].ResourceId = 0;
  // Index 61 is position 62, so reset must give it 5000 + (62 - 60) = 5002.
  FileCatalogue[61].ResourceId = 0;
  ResetFileCatalogue();
  EXPECT_EQ(1000, FileCatalogue[0].ResourceId);
  EXPECT_EQ(5002, FileCatalogue[61].ResourceId);
}

TEST(ScriptCatalogueData, SixAscendingPlainCommandFileNames) {
  std::set<std::string> names;
  for (int i = 0; i < SCRIPT_CATALOGUE_SIZE; ++i) {
    const CatalogueEntry& entry = ScriptCatalogue[i];
    SCOPED_TRACE(entry.Name);
    EXPECT_EQ(10000 + i, entry.ResourceId);
    EXPECT_TRUE(IsEightDotThree(entry.Name));
    std::string name = entry.Name;
    // This comparison is case-sensitive, unlike the uniqueness check, so the extension must be
    // lowercase.
    EXPECT_EQ(".cmd", name.substr(name.size() - 4));
    EXPECT_TRUE(names.insert(Upper(name)).second);
  }
}

}  // namespace
