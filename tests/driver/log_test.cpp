// LogPrintf, ReadKey and ProgressDot: what reaches the console, what reaches
// the log file, and when the run's header is written.
#include "driver/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/os2.h"
#include "tests/driver/support.h"

namespace {

// ResetLog runs before and after each test so that the log path and header state do not carry over
// between tests.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLog();
    ::testing::internal::CaptureStdout();
  }
  // If a test never called Console, the capture is still open and is drained here, so the next
  // test's CaptureStdout starts on an empty capture.
  void TearDown() override {
    if (capturing_) ::testing::internal::GetCapturedStdout();
    ResetLog();
  }
  std::string Console() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
  }
  // Reads a file relative to the temporary drive root and masks its time stamps so it can be
  // compared with LogHeader text; T:\INST\Mendra.Log maps to the default path.
  std::string Log(const std::string& relative = "INST/Mendra.Log") const {
    return MaskTimeStamps(drive_.ReadFile(relative));
  }

  TempDrive drive_;
  bool capturing_ = true;
};

// A message logged before SetLogPath reaches only the console. The header is written neither then
// nor at SetLogPath, but just before the first message logged after it.
TEST_F(LogTest, HeaderStandsOnceDirectlyBeforeTheFirstLoggedMessageAndDotsStayOnTheConsole) {
  drive_.MakeDir("INST");
  LogPrintf("Error.  before the path is set\n");
  EXPECT_FALSE(drive_.Exists("INST/Mendra.Log"));

  SetLogPath("T:\\INST\\Mendra.Log");
  EXPECT_FALSE(drive_.Exists("INST/Mendra.Log")) << "the header waits for the first message";
  LogPrintf("Exporting patches....\n");
  LogPrintf("\t%s %s....", "Patching", "VNTLCOMN.DLL");
  ProgressDot();
  ProgressDot();
  LogPrintf("OK\n");
  LogPrintf("error %ld for drive %ld\n", 21L, 3L);

  // The console shows six dots after the file name: four from the message and two from
  // ProgressDot; the log keeps only the four.
  EXPECT_EQ(
      "Error.  before the path is set\n"
      "Exporting patches....\n"
      "\tPatching VNTLCOMN.DLL......OK\n"
      "error 21 for drive 3\n",
      Console());
  EXPECT_EQ(AsTextFile(LogHeader("\n") + "Exporting patches....\n"
                                         "\tPatching VNTLCOMN.DLL....OK\n"
                                         "error 21 for drive 3\n"),
            Log());
}

// The date is expected as day, month and four-digit year, each zero-padded.
TEST_F(LogTest, TimeStampShowsDayMonthFourDigitYearAndTimeWithHundredths) {
  drive_.MakeDir("INST");
  SetLogPath("T:\\INST\\Mendra.Log");
  LogPrintf("x\n");
  std::string log = drive_.ReadFile("INST/Mendra.Log");
  DATETIME now{};
  DosGetDateTime(&now);
  char date[16];
  snprintf(date, sizeof date, "%02u-%02u-%04u ", now.day, now.month, now.year);
  // Taken a moment after the message: the same day unless run at midnight.
  EXPECT_NE(std::string::npos, log.find(std::string("processing started at ") + date)) << log;
  EXPECT_EQ(AsTextFile(LogHeader("\n") + "x\n"), MaskTimeStamps(log));
  Console();
}

TEST_F(LogTest, TwoRunsAppendEachWithItsOwnHeader) {
  drive_.MakeDir("INST");
  drive_.WriteFile("INST/Mendra.Log", "earlier text\r\n");
  SetLogPath("T:\\INST\\Mendra.Log");
  LogPrintf("first run\n");
  // ResetLog followed by SetLogPath acts as a second process, so a second header appears before
  // "second run" but not before "second run, again".
  ResetLog();  // a new process
  SetLogPath("T:\\INST\\Mendra.Log");
  LogPrintf("second run\n");
  LogPrintf("second run, again\n");
  Console();
  EXPECT_EQ("earlier text\r\n" + AsTextFile(LogHeader("\n") + "first run\n" + LogHeader("\n") +
                                            "second run\nsecond run, again\n"),
            Log());
}

// The first message finds no LATER folder and reaches only the console; because the log is opened
// per message, the header lands before the first message actually written.
TEST_F(LogTest, LogThatCannotBeOpenedAtFirstGetsTheHeaderBeforeTheFirstMessageItTakes) {
  SetLogPath("T:\\LATER\\Mendra.Log");
  LogPrintf("console only\n");
  drive_.MakeDir("LATER");
  LogPrintf("logged\n");
  EXPECT_EQ("console only\nlogged\n", Console());
  EXPECT_EQ(AsTextFile(LogHeader("\n") + "logged\n"), Log("LATER/Mendra.Log"));
}

// Two 3000-character directories make a message of over 6000 characters; the return value must
// equal its full length.
TEST_F(LogTest, MessageLongerThanAnyFixedBufferIsWrittenWhole) {
  drive_.MakeDir("INST");
  SetLogPath("T:\\INST\\Mendra.Log");
  const std::string longDir(3000, 'D');
  const std::string expected = "\tCOPY " + longDir + "\\PATCHED\\*.DLL to " + longDir + " (end)\n";
  EXPECT_EQ(static_cast<int>(expected.size()),
            LogPrintf("\tCOPY %s\\PATCHED\\*.DLL to %s (end)\n", longDir.c_str(), longDir.c_str()));
  EXPECT_EQ(expected, Console());
  EXPECT_EQ(AsTextFile(LogHeader("\n") + expected), Log());
}

// No log path is set, so only the console and the returned lengths are checked.
TEST_F(LogTest, MessageOfExactlyTheOldBufferSizeIsNotCut) {
  const std::string exact(1023, 'a');
  const std::string over(1024, 'b');
  EXPECT_EQ(1023, LogPrintf("%s", exact.c_str()));
  EXPECT_EQ(1024, LogPrintf("%s", over.c_str()));
  EXPECT_EQ(exact + over, Console());
}

TEST_F(LogTest, LogPathThatDoesNotFitIsNotCutToAnotherFile) {
  // 8 + 241 + 11 = 260 characters, one more than a path holds: cut to fit,
  // it would name the file Mendra.Lo in that folder.
  const std::string folder(241, 'd');
  drive_.MakeDir("INST/" + folder);
  // A 260-character path is expected to be refused outright, so the message reaches only the
  // console and neither the full file name nor the shortened one exists.
  SetLogPath(("T:\\INST\\" + folder + "\\Mendra.Log").c_str());
  LogPrintf("console only\n");
  EXPECT_EQ("console only\n", Console());
  EXPECT_FALSE(drive_.Exists("INST/" + folder + "/Mendra.Lo"));
  EXPECT_FALSE(drive_.Exists("INST/" + folder + "/Mendra.Log"));
}

// Each message opens the log by its name afresh; what happens to the name
// in between decides where the next message goes. Each case runs one
// message, changes the name, runs a second, and shows both files.
TEST_F(LogTest, WhatHappensToTheLogsNameBetweenMessagesDecidesWhereTheNextGoes) {
  // "@" in an expected text stands for the first run's text (header plus "first"); "<missing>" is
  // what ReadFile is expected to give for an absent file.
  struct Case {
    const char* what;
    void (*change)(const TempDrive& drive);
    const char* expectedLog;    // at INST/Mendra.Log, header masked
    const char* expectedOther;  // at OTHER, as stored
  };
  // Cases: once the file is removed, "second" starts a new file without a header; with a hard
  // link, neither name receives "second"; through a planted symbolic link, the target keeps its
  // own text.
  const Case cases[] = {
      {"removed: made anew, without a second header",
       [](const TempDrive& drive) { ASSERT_EQ(0, unlink(drive.Host("INST/Mendra.Log").c_str())); },
       "second\r\n", "<missing>"},
      {"given a second name: neither name is written through",
       [](const TempDrive& drive) {
         ASSERT_EQ(0, link(drive.Host("INST/Mendra.Log").c_str(), drive.Host("OTHER").c_str()));
       },
       "@first", "@first"},
      {"moved away and a link planted at the name: the link's target stays as it was",
       [](const TempDrive& drive) {
         drive.WriteFile("OTHER", "not the log\n");
         ASSERT_EQ(0, rename(drive.Host("INST/Mendra.Log").c_str(), drive.Host("INST/MOVED").c_str()));
         ASSERT_EQ(0, symlink(drive.Host("OTHER").c_str(), drive.Host("INST/Mendra.Log").c_str()));
       },
       "not the log\n", "not the log\n"},
  };
  const std::string first = AsTextFile(LogHeader("\n") + "first\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own drive and a ResetLog, so the header is written afresh for its first
    // message.
    TempDrive drive;
    drive.MakeDir("INST");
    ResetLog();
    SetLogPath("T:\\INST\\Mendra.Log");
    LogPrintf("first\n");
    c.change(drive);
    LogPrintf("second\n");
    auto expected = [&](const char* text) { return text[0] == '@' ? first : std::string(text); };
    EXPECT_EQ(expected(c.expectedLog), MaskTimeStamps(drive.ReadFile("INST/Mendra.Log")));
    EXPECT_EQ(expected(c.expectedOther), MaskTimeStamps(drive.ReadFile("OTHER")));
  }
  // Ends the capture once, after all cases; their console output is not checked.
  Console();
}

// Each message is compared against the file right after LogPrintf returns, with no close or reset
// in between.
TEST_F(LogTest, EachMessageIsInTheFileWhenLogPrintfReturns) {
  // What a kill right after a message leaves: only what the system holds.
  drive_.MakeDir("INST");
  SetLogPath("T:\\INST\\Mendra.Log");
  std::string expected = LogHeader("\n");
  for (const char* message : {"Exporting patches....\n", "\tPatching VNTLCOMN.DLL....", "OK\n"}) {
    LogPrintf("%s", message);
    expected += message;
    EXPECT_EQ(AsTextFile(expected), Log()) << message;
  }
  Console();
}

// Bytes 0xff and 0x80 must come back as 255 and 128, not as negative values, and every read past
// the end gives 0.
TEST(ReadKeyTest, ReturnsEveryByteAsItsCodeThenZeroAtTheEndOfInput) {
  TempDrive drive;
  drive.WriteFile("keys", std::string("y \r\n\xff\x80", 6));
  // Binary mode keeps "\r\n" as two separate bytes for ReadKey.
  ASSERT_NE(nullptr, freopen(drive.Host("keys").c_str(), "rb", stdin));
  const int expected[] = {'y', ' ', 13, 10, 255, 128, 0, 0};
  for (int key : expected) EXPECT_EQ(key, ReadKey());
}

}  // namespace
