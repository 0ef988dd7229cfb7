// Directories, deletion, file status, copying and module replacement.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/os2.h"
#include "temp_drive.h"

namespace {

// Each test starts with folders Dir and Full (Full holding Inside.txt), File.Txt holding the 7
// bytes "content", and Locked.Dll holding "locked" and made read-only on the host; drive Q: is
// left unmapped, so every Q: case expects ERROR_INVALID_DRIVE.
class ServicesTest : public TempDrive {
 protected:
  void SetUp() override {
    TempDrive::SetUp();
    // Clearing OS2_DRIVE_Q keeps a mapping set in the environment from reaching the tests, which
    // rely on Q: being unknown.
    unsetenv("OS2_DRIVE_Q");
    MakeHostDir("Dir");
    MakeHostDir("Full");
    WriteHost("Full/Inside.txt", "x");
    WriteHost("File.Txt", "content");
    WriteHost("Locked.Dll", "locked");
    // Mode 0444 removes the owner's write bit, which the drive reports as FILE_READONLY and which
    // makes DosDelete and a DosCopy onto this file refuse.
    chmod(Host("Locked.Dll").c_str(), 0444);
  }

  // "T:\" plus CCH_MAXPATH letters is longer than CCH_MAXPATH, so calls given it expect
  // ERROR_FILENAME_EXCED_RANGE.
  std::string LongPath() const { return "T:\\" + std::string(CCH_MAXPATH, 'L'); }

  // A failed query records a non-fatal failure naming the path and returns 0, because info starts
  // zeroed.
  ULONG Attributes(const char* os2Path) {
    FILESTATUS3 info = {};
    EXPECT_EQ(DosQueryPathInfo(os2Path, FIL_STANDARD, &info, sizeof info), NO_ERROR) << os2Path;
    return info.attrFile;
  }

  // Querying first keeps the record's dates and times as they are, so only attrFile changes; an
  // ASSERT here ends only this helper, not the calling test.
  void SetAttributes(const char* os2Path, ULONG attributes) {
    FILESTATUS3 info = {};
    ASSERT_EQ(DosQueryPathInfo(os2Path, FIL_STANDARD, &info, sizeof info), NO_ERROR);
    info.attrFile = attributes;
    ASSERT_EQ(DosSetPathInfo(os2Path, FIL_STANDARD, &info, sizeof info, 0), NO_ERROR);
  }

  // Names in the drive root, to find temporaries left behind.
  std::string RootListing() const {
    // Each name is followed by a space, so a caller can search the result for a fragment such as
    // ".Old"; the "." and ".." entries are skipped.
    std::string names;
    DIR* dir = opendir(root_.c_str());
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names += name + " ";
    }
    closedir(dir);
    return names;
  }
};

// One row of an error table: an OS/2 path and the code the call must return for it.
struct CodeCase {
  std::string path;
  APIRET rc;
};

TEST_F(ServicesTest, CreateDir) {
  // Rows run in order on shared state: "T:\dir\Sub" works only because Dir is found despite the
  // other case, "T:\Dir" then exists already, and creating a folder over the file FILE.TXT is also
  // ERROR_ACCESS_DENIED.
  const CodeCase cases[] = {
      {"T:\\New", NO_ERROR},
      {"T:\\dir\\Sub", NO_ERROR},        // parent found in any case
      {"T:\\Dir", ERROR_ACCESS_DENIED},  // exists already
      {"T:\\FILE.TXT", ERROR_ACCESS_DENIED},
      {"T:\\No\\Sub", ERROR_PATH_NOT_FOUND},
      {"Q:\\New", ERROR_INVALID_DRIVE},
      {LongPath(), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(DosCreateDir(c.path.c_str(), nullptr), c.rc) << c.path;
  }
  // The host names use the fixture's case, showing that Sub went under the existing Dir and that
  // no second "dir" folder was made.
  EXPECT_TRUE(HostExists("New"));
  EXPECT_TRUE(HostExists("Dir/Sub"));
}

TEST_F(ServicesTest, DeleteDir) {
  // "T:\DIR" removes Dir through a name in another case; Full holds a file and stays; a file named
  // as a folder gives ERROR_PATH_NOT_FOUND rather than ERROR_FILE_NOT_FOUND.
  const CodeCase cases[] = {
      {"T:\\DIR", NO_ERROR},
      {"T:\\Full", ERROR_ACCESS_DENIED},  // not empty
      {"T:\\Gone", ERROR_FILE_NOT_FOUND},
      {"T:\\No\\Gone", ERROR_PATH_NOT_FOUND},
      {"T:\\File.Txt", ERROR_PATH_NOT_FOUND},
      {"Q:\\Dir", ERROR_INVALID_DRIVE},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(DosDeleteDir(c.path.c_str()), c.rc) << c.path;
  }
  EXPECT_FALSE(HostExists("Dir"));
  EXPECT_TRUE(HostExists("Full/Inside.txt"));
}

TEST_F(ServicesTest, Delete) {
  // The first row deletes File.Txt through a lowercase name, so the row with the original case
  // finds nothing; a read-only file and a folder are both ERROR_ACCESS_DENIED.
  const CodeCase cases[] = {
      {"T:\\file.txt", NO_ERROR},
      {"T:\\Locked.Dll", ERROR_ACCESS_DENIED},  // read-only
      {"T:\\Dir", ERROR_ACCESS_DENIED},
      {"T:\\File.Txt", ERROR_FILE_NOT_FOUND},  // deleted above
      {"T:\\No\\File.Txt", ERROR_PATH_NOT_FOUND},
      {"Q:\\File.Txt", ERROR_INVALID_DRIVE},
      {LongPath(), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(DosDelete(c.path.c_str()), c.rc) << c.path;
  }
  EXPECT_FALSE(HostExists("File.Txt"));
  // The refused delete left the read-only file whole, content included.
  EXPECT_EQ(ReadHost("Locked.Dll"), "locked");
  EXPECT_TRUE(HostExists("Dir"));
}

TEST_F(ServicesTest, QueryPathInfoReportsSizeAndAttributes) {
  FILESTATUS3 info = {};
  ASSERT_EQ(DosQueryPathInfo("T:\\FILE.TXT", FIL_STANDARD, &info, sizeof info), NO_ERROR);
  // "content" is 7 bytes; a plain file reports FILE_NORMAL, the host's read-only mode
  // FILE_READONLY and a folder FILE_DIRECTORY, each alone.
  EXPECT_EQ(info.cbFile, 7u);
  EXPECT_EQ(info.attrFile, FILE_NORMAL);
  EXPECT_EQ(Attributes("T:\\Locked.Dll"), FILE_READONLY);
  EXPECT_EQ(Attributes("T:\\Dir"), FILE_DIRECTORY);

  // The write stamp must match the host mtime broken down as local time: years count from 1980,
  // months from 1, and twosecs holds seconds halved, so second 37 reads back as 18.
  struct stat st;
  ASSERT_EQ(stat(Host("File.Txt").c_str(), &st), 0);
  struct tm local;
  localtime_r(&st.st_mtime, &local);
  EXPECT_EQ(info.fdateLastWrite.year + 1980, local.tm_year + 1900);
  EXPECT_EQ(info.fdateLastWrite.month, local.tm_mon + 1);
  EXPECT_EQ(info.fdateLastWrite.day, local.tm_mday);
  EXPECT_EQ(info.ftimeLastWrite.hours, local.tm_hour);
  EXPECT_EQ(info.ftimeLastWrite.minutes, local.tm_min);
  EXPECT_EQ(info.ftimeLastWrite.twosecs, local.tm_sec / 2);
}

TEST_F(ServicesTest, PathInfoErrorsWriteNothingBeyondTheRecord) {
  // Eight guard bytes follow the record and start as 0xAB; no call below, failing or not, may
  // write into them.
  struct Guarded {
    FILESTATUS3 info;
    unsigned char guard[8];
  } buffer;
  std::memset(&buffer, 0xAB, sizeof buffer);
  // A size of 23 bytes is expected to be too small for the record and gives ERROR_BUFFER_OVERFLOW;
  // the later calls pass the whole guarded buffer, larger than the record.
  EXPECT_EQ(DosQueryPathInfo("T:\\File.Txt", FIL_STANDARD, &buffer.info, 23), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(DosQueryPathInfo("T:\\File.Txt", 2, &buffer.info, sizeof buffer), ERROR_INVALID_LEVEL);
  EXPECT_EQ(DosQueryPathInfo("T:\\Absent", FIL_STANDARD, &buffer.info, sizeof buffer), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosQueryPathInfo("T:\\No\\Absent", FIL_STANDARD, &buffer.info, sizeof buffer),
            ERROR_PATH_NOT_FOUND);
  // Even a successful query handed more room than the record needs writes only the record.
  EXPECT_EQ(DosQueryPathInfo("T:\\File.Txt", FIL_STANDARD, &buffer.info, sizeof buffer), NO_ERROR);
  for (unsigned char byte : buffer.guard) EXPECT_EQ(byte, 0xAB);

  FILESTATUS3 info = {};
  info.attrFile = 0x08;  // volume label: not a file attribute
  // Any bit outside the file attributes is refused as a parameter error.
  EXPECT_EQ(DosSetPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info, 0), ERROR_INVALID_PARAMETER);
  // For the set call a size of 20 is a parameter error, not the ERROR_BUFFER_OVERFLOW the query
  // gives.
  EXPECT_EQ(DosSetPathInfo("T:\\File.Txt", FIL_STANDARD, &info, 20, 0), ERROR_INVALID_PARAMETER);
  info.attrFile = 0;
  // attrFile 0 is a valid value, so the absent path is the only cause of failure here.
  EXPECT_EQ(DosSetPathInfo("T:\\Absent", FIL_STANDARD, &info, sizeof info, 0), ERROR_FILE_NOT_FOUND);
  // A stamp that is no calendar date is refused, not rolled into another day.
  struct stat before;
  ASSERT_EQ(stat(Host("File.Txt").c_str(), &before), 0);
  // Fields run day, month, year, as for times the 60-second case below shows twosecs first: month
  // 13, day 0 and month 0 each name no calendar date.
  const FDATE badDates[] = {{1, 13, 20}, {0, 5, 20}, {31, 0, 20}};
  for (const FDATE& date : badDates) {
    info.fdateLastWrite = date;
    // twosecs 0, minutes 0, hours 12: noon, a valid time, so only the date is wrong.
    info.ftimeLastWrite = {0, 0, 12};
    EXPECT_EQ(DosSetPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info, 0), ERROR_INVALID_PARAMETER);
  }
  info.fdateLastWrite = {1, 1, 20};
  info.ftimeLastWrite = {30, 0, 12};  // 60 seconds
  EXPECT_EQ(DosSetPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info, 0), ERROR_INVALID_PARAMETER);
  // Hour 24 is out of range just as 60 seconds is.
  info.ftimeLastWrite = {0, 0, 24};
  EXPECT_EQ(DosSetPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info, 0), ERROR_INVALID_PARAMETER);
  struct stat after;
  ASSERT_EQ(stat(Host("File.Txt").c_str(), &after), 0);
  // An unchanged mtime shows none of the refused stamps was applied, not even in part.
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  info.fdateLastWrite = {};
  info.ftimeLastWrite = {};
  // Level 3 is refused even though the record is valid and the stamps are zero.
  EXPECT_EQ(DosSetPathInfo("T:\\File.Txt", 3, &info, sizeof info, 0), ERROR_INVALID_LEVEL);
}

TEST_F(ServicesTest, SetPathInfoKeepsEveryAttributeBit) {
  // Each bit alone, all four together, then FILE_NORMAL; every call replaces the previous value,
  // since the read-back through another case must equal exactly the value just set.
  const ULONG cases[] = {
      FILE_READONLY,
      FILE_HIDDEN,
      FILE_SYSTEM,
      FILE_ARCHIVED,
      FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED,
      FILE_NORMAL,
  };
  for (ULONG attributes : cases) {
    SCOPED_TRACE(attributes);
    SetAttributes("T:\\File.Txt", attributes);
    EXPECT_EQ(Attributes("T:\\file.txt"), attributes);
  }
  // A folder takes hidden while keeping FILE_DIRECTORY.
  SetAttributes("T:\\Dir", FILE_HIDDEN | FILE_DIRECTORY);
  EXPECT_EQ(Attributes("T:\\Dir"), FILE_HIDDEN | FILE_DIRECTORY);
}

TEST_F(ServicesTest, SetPathInfoStampsDatesAndZeroKeepsThem) {
  FILESTATUS3 info = {};
  ASSERT_EQ(DosQueryPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info), NO_ERROR);
  // Years count from 1980, so 2001 is 21; twosecs 3 means 6 seconds, which the host check below
  // reads as tm_sec 6.
  info.fdateLastWrite.year = 2001 - 1980;
  info.fdateLastWrite.month = 2;
  info.fdateLastWrite.day = 3;
  info.ftimeLastWrite.hours = 4;
  info.ftimeLastWrite.minutes = 5;
  info.ftimeLastWrite.twosecs = 3;
  info.fdateLastAccess = {};  // zero: leave the access stamp alone
  info.ftimeLastAccess = {};
  struct stat before;
  ASSERT_EQ(stat(Host("File.Txt").c_str(), &before), 0);
  ASSERT_EQ(DosSetPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info, 0), NO_ERROR);

  struct stat after;
  ASSERT_EQ(stat(Host("File.Txt").c_str(), &after), 0);
  struct tm local;
  localtime_r(&after.st_mtime, &local);
  // tm_year 101 and tm_mon 1 are 2001 and February, since struct tm counts years from 1900 and
  // months from 0.
  EXPECT_EQ(local.tm_year, 101);
  EXPECT_EQ(local.tm_mon, 1);
  EXPECT_EQ(local.tm_mday, 3);
  EXPECT_EQ(local.tm_hour, 4);
  EXPECT_EQ(local.tm_min, 5);
  EXPECT_EQ(local.tm_sec, 6);
  // The access time is unchanged because its stamp was zero.
  EXPECT_EQ(after.st_atime, before.st_atime);

  FILESTATUS3 again = {};
  ASSERT_EQ(DosQueryPathInfo("T:\\File.Txt", FIL_STANDARD, &again, sizeof again), NO_ERROR);
  // Reading back gives the written stamp byte for byte, so the local-time conversion round-trips
  // for this time.
  EXPECT_EQ(std::memcmp(&again.fdateLastWrite, &info.fdateLastWrite, sizeof(FDATE)), 0);
  EXPECT_EQ(std::memcmp(&again.ftimeLastWrite, &info.ftimeLastWrite, sizeof(FTIME)), 0);
}

// A stamp is left alone only when it equals the file's in every field: one
// that differs in a single field, down to the two-second count, is written.
TEST_F(ServicesTest, SetPathInfoWritesAStampThatDiffersInAnyOneField) {
  // tm_isdst -1 lets mktime decide whether daylight saving applies on that date.
  struct tm noon = {};
  noon.tm_year = 2010 - 1900;
  noon.tm_mon = 5;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const time_t current = mktime(&noon);  // 2010-06-15 12:00:00 local
  // Each row shifts one field of the wanted stamp: "two seconds" changes twosecs by one, "seconds"
  // adds 30 seconds, so twosecs goes up by 15, and "nothing" asks for the file's own stamp.
  const struct {
    const char* field;
    int years, months, days, hours, minutes, seconds;
  } cases[] = {
      {"year", 1, 0, 0, 0, 0, 0},     {"month", 0, 1, 0, 0, 0, 0},   {"day", 0, 0, 1, 0, 0, 0},
      {"hours", 0, 0, 0, 1, 0, 0},    {"minutes", 0, 0, 0, 0, 1, 0}, {"two seconds", 0, 0, 0, 0, 0, 2},
      {"seconds", 0, 0, 0, 0, 0, 30}, {"nothing", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Both host times go back to noon before every row, so each row compares against the same
    // current stamp.
    struct timespec times[2] = {{current, 0}, {current, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host("File.Txt").c_str(), times, 0), 0);
    struct tm wanted = noon;
    wanted.tm_year += c.years;
    wanted.tm_mon += c.months;
    wanted.tm_mday += c.days;
    wanted.tm_hour += c.hours;
    wanted.tm_min += c.minutes;
    wanted.tm_sec += c.seconds;
    // mktime normalizes the shifted fields, so for example a day added to 15 June gives 16 June;
    // this is the time the host must end up with.
    const time_t expected = mktime(&wanted);
    FILESTATUS3 info = {};
    ASSERT_EQ(DosQueryPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info), NO_ERROR);
    // The write and access stamps get the same wanted time, so both host times must match
    // expected.
    for (FDATE* date : {&info.fdateLastWrite, &info.fdateLastAccess}) {
      date->year = USHORT(wanted.tm_year + 1900 - 1980);
      date->month = USHORT(wanted.tm_mon + 1);
      date->day = USHORT(wanted.tm_mday);
    }
    for (FTIME* time : {&info.ftimeLastWrite, &info.ftimeLastAccess}) {
      time->hours = USHORT(wanted.tm_hour);
      time->minutes = USHORT(wanted.tm_min);
      time->twosecs = USHORT(wanted.tm_sec / 2);
    }
    ASSERT_EQ(DosSetPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info, 0), NO_ERROR);
    struct stat after;
    ASSERT_EQ(stat(Host("File.Txt").c_str(), &after), 0);
    // For "nothing" the stamp equals the file's and is left alone, which still leaves mtime at
    // current, equal to expected.
    EXPECT_EQ(after.st_mtime, expected);
    EXPECT_EQ(after.st_atime, expected);
  }
}

// What the utility does to clear a file's attributes: query, clear
// read-only, hidden and system, set back. Archived stays, and so do the
// times, exactly: the packed two-second local form that the round trip
// carries loses detail, years before 1980, and an hour in the repeated hour
// of a daylight-saving change.
TEST_F(ServicesTest, ClearingAttributesKeepsTimesExactlyAndArchived) {
  // TZ is saved together with whether it was set at all, so it can be restored or removed
  // afterwards; tzset makes the local-time functions use the zone just set.
  const char* zone = getenv("TZ");
  const std::string savedZone = zone != nullptr ? zone : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const struct {
    const char* what;
    struct timespec access;
    struct timespec write;
  } cases[] = {
      {"odd second with a fraction", {981173107, 5}, {981173107, 123456789}},
      {"before 1980", {157766400, 0}, {100000001, 0}},
      // 2021-10-31 02:30 local, the second time: after the clocks went back.
      {"repeated hour of a daylight-saving change", {1635643800, 0}, {1635643801, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All four attributes are set first so the clearing below has bits to remove while archived
    // stays.
    SetAttributes("T:\\File.Txt", FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED);
    struct timespec times[2] = {c.access, c.write};
    // times[0] is the access time and times[1] the modification time; flags 0 follows symlinks.
    ASSERT_EQ(utimensat(AT_FDCWD, Host("File.Txt").c_str(), times, 0), 0);
    FILESTATUS3 info = {};
    ASSERT_EQ(DosQueryPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info), NO_ERROR);
    // Only read-only, hidden and system are cleared; the stamps read back are passed unchanged, so
    // the call must see that they equal the file's and leave the exact host times alone.
    info.attrFile &= ~(FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM);
    ASSERT_EQ(DosSetPathInfo("T:\\File.Txt", FIL_STANDARD, &info, sizeof info, 0), NO_ERROR);
    EXPECT_EQ(Attributes("T:\\File.Txt"), FILE_ARCHIVED);
    struct stat after;
    ASSERT_EQ(stat(Host("File.Txt").c_str(), &after), 0);
    // Nanoseconds are compared as well as seconds, so even a rewrite to the same second would fail
    // here.
    EXPECT_EQ(after.st_mtim.tv_sec, c.write.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, c.write.tv_nsec);
    EXPECT_EQ(after.st_atim.tv_sec, c.access.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, c.access.tv_nsec);
  }
  if (zone != nullptr) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The delete works because the loop left only FILE_ARCHIVED set on the file.
  EXPECT_EQ(DosDelete("T:\\File.Txt"), NO_ERROR);
}

TEST_F(ServicesTest, CopyOutcomes) {
  WriteHost("Old.Dll", "previous");
  WriteHost("Other.Dll", "other");
  struct Case {
    const char* source;
    const char* target;
    ULONG options;
    APIRET rc;
    const char* targetHostName;
    const char* targetContent;  // afterwards
  };
  // Rows run in order on shared files: without DCPY_EXISTING the copy onto Old.Dll is refused, the
  // next row replaces it, and Other.Dll keeps "other" through the failing sources.
  const Case cases[] = {
      {"T:\\File.Txt", "T:\\Dir\\Copy.Txt", 0, NO_ERROR, "Dir/Copy.Txt", "content"},
      {"T:\\File.Txt", "T:\\OLD.DLL", 0, ERROR_ACCESS_DENIED, "Old.Dll", "previous"},
      {"T:\\File.Txt", "T:\\OLD.DLL", DCPY_EXISTING, NO_ERROR, "Old.Dll", "content"},
      {"T:\\Other.Dll", "T:\\Locked.Dll", DCPY_EXISTING, ERROR_ACCESS_DENIED, "Locked.Dll", "locked"},
      {"T:\\Missing.Dll", "T:\\Other.Dll", DCPY_EXISTING, ERROR_FILE_NOT_FOUND, "Other.Dll", "other"},
      {"T:\\No\\Missing.Dll", "T:\\Other.Dll", DCPY_EXISTING, ERROR_PATH_NOT_FOUND, "Other.Dll", "other"},
      {"T:\\Other.Dll", "T:\\No\\Other.Dll", DCPY_EXISTING, ERROR_PATH_NOT_FOUND, nullptr, nullptr},
      {"T:\\Dir", "T:\\DirCopy", DCPY_EXISTING, ERROR_ACCESS_DENIED, nullptr, nullptr},
      {"T:\\Other.Dll", "T:\\Dir", DCPY_EXISTING, ERROR_ACCESS_DENIED, nullptr, nullptr},
      {"Q:\\Other.Dll", "T:\\x", DCPY_EXISTING, ERROR_INVALID_DRIVE, nullptr, nullptr},
      {"T:\\Other.Dll", "T:\\x", 2, ERROR_INVALID_PARAMETER, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    EXPECT_EQ(DosCopy(c.source, c.target, c.options), c.rc);
    // Rows with a null host name check the return code only.
    if (c.targetHostName != nullptr) {
      EXPECT_EQ(ReadHost(c.targetHostName), c.targetContent);
    }
  }
  // A name near the host's limit still leaves room for the temporary.
  std::string longName(250, 'n');
  EXPECT_EQ(DosCopy("T:\\File.Txt", ("T:\\" + longName).c_str(), 0), NO_ERROR);
  EXPECT_EQ(ReadHost(longName), "content");
  EXPECT_FALSE(HostExists("DirCopy"));
  EXPECT_FALSE(HostExists("OLD.DLL"));  // the existing name was replaced, not a second file made
  // No leftover whose name contains ".Old" may stay in the root after the copies, failed or not.
  EXPECT_EQ(RootListing().find(".Old"), std::string::npos);
}

TEST_F(ServicesTest, CopyCarriesTimeAndAttributes) {
  // The copy takes the source's attributes and its modification time to the nanosecond, as well as
  // its content.
  SetAttributes("T:\\File.Txt", FILE_READONLY | FILE_HIDDEN | FILE_ARCHIVED);
  ASSERT_EQ(DosCopy("T:\\File.Txt", "T:\\Copy.Txt", 0), NO_ERROR);
  EXPECT_EQ(Attributes("T:\\Copy.Txt"), FILE_READONLY | FILE_HIDDEN | FILE_ARCHIVED);
  struct stat source;
  struct stat copy;
  ASSERT_EQ(stat(Host("File.Txt").c_str(), &source), 0);
  ASSERT_EQ(stat(Host("Copy.Txt").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mtim.tv_sec, source.st_mtim.tv_sec);
  EXPECT_EQ(copy.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
  EXPECT_EQ(ReadHost("Copy.Txt"), "content");
}

// A file that is replaced keeps its permissions (a program stays runnable),
// apart from the owner's write permission: that is the read-only attribute,
// which comes with the source. A new file takes the source's.
TEST_F(ServicesTest, ReplacedFileKeepsItsPermissions) {
  // Modes are host permission bits; in "read-only source over a program" the target's 0755 loses
  // owner write because the source lacks it, giving 0555, and in "replace keeps the target's other
  // bits" 0475 gains owner write to give 0675.
  const struct {
    const char* what;
    bool replaceModule;
    mode_t source;
    mode_t target;  // 0: no target yet
    mode_t after;
  } cases[] = {
      {"copy over a program", false, 0644, 0755, 0755},
      {"copy over a file for the owner's group", false, 0666, 0750, 0750},
      {"read-only source over a program", false, 0444, 0755, 0555},
      {"replace a read-only program", true, 0644, 0555, 0755},
      {"replace keeps the target's other bits", true, 0600, 0475, 0675},
      {"new target", false, 0751, 0, 0751},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHost("Source.Dll", "new revision");
    chmod(Host("Source.Dll").c_str(), c.source);
    // Removes the previous row's target; the failure when there is none does not matter.
    unlink(Host("Target.Dll").c_str());
    if (c.target != 0) {
      WriteHost("Target.Dll", "old revision");
      chmod(Host("Target.Dll").c_str(), c.target);
    }
    APIRET rc = c.replaceModule ? DosReplaceModule("T:\\Target.Dll", "T:\\Source.Dll", nullptr)
                                : DosCopy("T:\\Source.Dll", "T:\\Target.Dll", DCPY_EXISTING);
    ASSERT_EQ(rc, NO_ERROR);
    struct stat st;
    ASSERT_EQ(stat(Host("Target.Dll").c_str(), &st), 0);
    // Only the 07777 permission bits are compared; a mismatch prints the actual mode in octal.
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(ReadHost("Target.Dll"), "new revision");
  }
}

// A file-size limit makes the write fail part-way, as a full disk would.
TEST_F(ServicesTest, CopyThatFailsHalfWayLeavesTheTargetIntact) {
  WriteHost("Big.Dll", std::string(200000, 'N'));
  WriteHost("Installed.Dll", "old revision");
  // With SIGXFSZ ignored, a write past the soft size limit fails with an error instead of killing
  // the test process.
  struct sigaction ignore = {};
  struct sigaction previous;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  struct rlimit small = limit;
  // A soft limit of 100000 bytes is half the 200000-byte source, so each write stops part-way.
  small.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &small);

  APIRET copy = DosCopy("T:\\Big.Dll", "T:\\Installed.Dll", DCPY_EXISTING);
  APIRET replace = DosReplaceModule("T:\\Installed.Dll", "T:\\Big.Dll", nullptr);

  // The limit and the handler are restored before any check, so nothing after this runs with them.
  setrlimit(RLIMIT_FSIZE, &limit);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(copy, ERROR_DISK_FULL);
  EXPECT_EQ(replace, ERROR_DISK_FULL);
  // Both calls fail yet the installed file keeps its old content and no temporary with
  // ".Installed" in its name remains.
  EXPECT_EQ(ReadHost("Installed.Dll"), "old revision");
  EXPECT_EQ(RootListing().find(".Installed"), std::string::npos) << RootListing();
}

// A copy killed at any moment leaves the old or the new content, whole.
TEST_F(ServicesTest, CopyKilledPartWayLeavesAWholeTarget) {
  // 8 MiB (8 << 20) makes each copy take long enough to be killed at 1, 5 or 20 ms.
  const std::string fresh(8 << 20, 'N');
  WriteHost("Big.Dll", fresh);
  for (int delayMs : {1, 5, 20}) {
    WriteHost("Installed.Dll", "old revision");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Copies until killed; a copy that fails ends the child, and the test with it.
      for (;;) {
        if (DosCopy("T:\\Big.Dll", "T:\\Installed.Dll", DCPY_EXISTING) != NO_ERROR) _exit(1);
      }
    }
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Death by signal shows the child was still copying when killed rather than leaving through
    // _exit(1).
    EXPECT_TRUE(WIFSIGNALED(status)) << "the copy failed before it was killed";
    std::string content = ReadHost("Installed.Dll");
    // The content must be exactly one of the two whole versions, never a mixture or a truncated
    // file.
    EXPECT_TRUE(content == "old revision" || content == fresh)
        << "after " << delayMs << " ms: " << content.size() << " bytes";
  }
  // Whatever temporaries the kills left, the next run finds and removes.
  PlatformRemoveCopyLeftovers("T:\\", "T:\\Installed.Dll");
  EXPECT_EQ(RootListing().find(".Installed.Dll."), std::string::npos) << RootListing();
}

TEST_F(ServicesTest, ReplaceModuleWhereCopyIsRefused) {
  WriteHost("Staged.Dll", "new revision");
  // The host file is read-only, so the copy is refused while DosReplaceModule, given an upper-case
  // name, replaces the existing file without making LOCKED.DLL.
  ASSERT_EQ(DosCopy("T:\\Staged.Dll", "T:\\Locked.Dll", DCPY_EXISTING), ERROR_ACCESS_DENIED);
  ASSERT_EQ(DosReplaceModule("T:\\LOCKED.DLL", "T:\\Staged.Dll", nullptr), NO_ERROR);
  EXPECT_EQ(ReadHost("Locked.Dll"), "new revision");
  EXPECT_FALSE(HostExists("LOCKED.DLL"));
}

TEST_F(ServicesTest, ReplaceModuleKeepsABackup) {
  WriteHost("Staged.Dll", "new revision");
  // The old content moves to the backup path in another folder while the new revision takes the
  // module's name.
  ASSERT_EQ(DosReplaceModule("T:\\Locked.Dll", "T:\\Staged.Dll", "T:\\Dir\\Locked.Bak"), NO_ERROR);
  EXPECT_EQ(ReadHost("Locked.Dll"), "new revision");
  EXPECT_EQ(ReadHost("Dir/Locked.Bak"), "locked");
}

TEST_F(ServicesTest, ReplaceModuleErrors) {
  WriteHost("Staged.Dll", "new revision");
  const struct {
    const char* oldModule;
    const char* newModule;
    const char* backup;
    APIRET rc;
  } cases[] = {
      {"T:\\Locked.Dll", "T:\\Absent.Dll", nullptr, ERROR_FILE_NOT_FOUND},
      {"T:\\No\\Locked.Dll", "T:\\Staged.Dll", nullptr, ERROR_PATH_NOT_FOUND},
      {"T:\\Locked.Dll", "T:\\Staged.Dll", "T:\\No\\Locked.Bak", ERROR_PATH_NOT_FOUND},
      {"Q:\\Locked.Dll", "T:\\Staged.Dll", nullptr, ERROR_INVALID_DRIVE},
      {"T:\\Locked.Dll", "T:\\Dir", nullptr, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oldModule);
    EXPECT_EQ(DosReplaceModule(c.oldModule, c.newModule, c.backup), c.rc);
  }
  // Every row fails, and the module keeps its old content after all of them.
  EXPECT_EQ(ReadHost("Locked.Dll"), "locked");
}

}  // namespace
