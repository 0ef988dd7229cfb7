// The utility itself, with the real phases: the driver's part of the run
// must be the same there as over the fake phases.
#include <gtest/gtest.h>

#include <string>

#include "tests/driver/program_run.h"
#include "tests/driver/support.h"

namespace {

class RealUtilityTest : public ProgramRunTest {
 protected:
  RealUtilityTest() { program_ = MENDRA_REAL; }
};

TEST_F(RealUtilityTest, DeclineWritesNothing) {
  InstallProductModule();
  RunResult run = Run({}, "n");
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::string(BANNER) + TargetLine(INSTALL_DIR) + CONSENT_QUESTION + "\n\n" + ABORTED, run.console);
  EXPECT_TRUE(NothingWritten());
}

TEST_F(RealUtilityTest, LogHoldsWhatTheConsoleShowsAfterTheConsent) {
  InstallProductModule();
  RunResult run = Run({"/U"}, "");
  const std::string before = std::string(BANNER) + TargetLine(INSTALL_DIR);
  ASSERT_EQ(before, run.console.substr(0, before.size()));
  const std::string logged = run.console.substr(before.size());
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(AsTextFile(LogHeader("\n") + logged), Log());
  // Without embedded patches and scripts the update cannot succeed.
  EXPECT_EQ(1, run.status);
}

}  // namespace
