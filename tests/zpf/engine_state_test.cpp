/*
 * Checks the engine's shared state and its message lookup: listed status codes map to fixed texts
 * and every other code gives the internal-error text; the last status reads OK in a fresh process;
 * the password is cut to 127 characters and zero-filled; the callback and its signed interval are
 * stored as given. The password and callback tests write g_zpfEngine directly and leave their last
 * values there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zpf/engine_state.h"
#include "zpf/zpf.h"

namespace {

TEST(EngineState, StatusTextsAreTheEngineConstants) {
  const struct {
    ZPF_STATUS code;
    const char* text;
  } rows[] = {
      {-1, "Can't run more than one patch in the same time!"},
      {0, "OK!"},
      {1, "Out of memory!"},
      {2, "Can't open ZPF file!"},
      {3, "Invalid ZPF file!"},
      {4, "ZPF file version mismatch!"},
      {6, "Incorrect OLD file!"},
      {7, "Can't open OLD file!"},
      {8, "Can't create NEW file!"},
      {9, "General failure: NEW file corrupted!"},
      {10, "OLD and NEW can't be the same file!"},
      {11, "NEW file was already patched!"},
      {12, "Wrong password!"},
      {5, "Internal error!"},
      {13, "Internal error!"},
      {-2, "Internal error!"},
      {0x7FFF, "Internal error!"},
      {-0x8000, "Internal error!"},
  };
  for (const auto& row : rows) EXPECT_STREQ(ZPF_ErrorText(row.code), row.text) << row.code;
  EXPECT_EQ(ZPF_ErrorText(3), ZPF_ErrorText(3));  // the same constant each time
}

// A fresh process: the death-test child re-runs this binary from the start.
TEST(EngineState, LastStatusIsOkBeforeAnyPatch) {
  // The threadsafe style re-executes the binary instead of forking, so no status set by earlier
  // tests in this process reaches the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(strcmp(ZPF_LastErrorText(), "OK!") == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(EngineState, PasswordKeepsAtMost127CharactersAndIsAlwaysTerminated) {
  std::string longText(200, 'p');
  ZPF_SetPassword(longText.c_str());
  // Of 200 characters only the first 127 are kept, and index 127 holds the terminator.
  EXPECT_EQ(std::string(g_zpfEngine.password), std::string(127, 'p'));
  EXPECT_EQ(g_zpfEngine.password[127], '\0');

  ZPF_SetPassword("abc");
  EXPECT_STREQ(g_zpfEngine.password, "abc");
  // A shorter password after a longer one must zero every byte behind it, so no leftover 'p' from
  // the previous call remains in the buffer.
  for (size_t i = 3; i < ZPF_PASSWORD_SIZE; ++i) ASSERT_EQ(g_zpfEngine.password[i], '\0') << i;

  ZPF_SetPassword("");
  // The empty password must yield a CRC of 0.
  EXPECT_EQ(CrcOfString(g_zpfEngine.password), 0u);
}

void Nothing() {}

TEST(EngineState, CallbackIntervalIsWidenedWithItsSign) {
  // A negative interval must keep its sign when stored, here -3.
  ZPF_SetCallback(Nothing, -3);
  EXPECT_EQ(g_zpfEngine.interval, -3);
  EXPECT_EQ(g_zpfEngine.callback, Nothing);
  ZPF_SetCallback(nullptr, 100);
  EXPECT_EQ(g_zpfEngine.interval, 100);
  EXPECT_EQ(g_zpfEngine.callback, nullptr);
}

}  // namespace
