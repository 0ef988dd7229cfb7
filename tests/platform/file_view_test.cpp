// Whole-file views: mapped only where no one but the owner (this user or
// root) can change the file's length under the view.
#include "platform/file_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "temp_drive.h"

namespace {

class FileView : public TempDrive {
 protected:
  // Whether PlatformViewFile shows the file; a view it gives must hold the
  // file's bytes.
  bool Views(const std::string& relative) {
    FILE* file = fopen(Host(relative).c_str(), "rb");
    if (file == nullptr) return false;
    PlatformFileView view;
    bool viewed = PlatformViewFile(file, &view);
    (void)fclose(file);  // only read; the view outlives the stream
    if (viewed) {
      std::string bytes = ReadHost(relative);
      EXPECT_EQ(view.size, bytes.size()) << relative;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.bytes), size_t(view.size)), bytes) << relative;
      PlatformReleaseView(&view);
      EXPECT_EQ(view.bytes, nullptr);
      EXPECT_EQ(view.size, 0u);
    } else {
      EXPECT_EQ(view.bytes, nullptr) << relative;
    }
    return viewed;
  }
};

TEST_F(FileView, OnlyFilesThatNoOneElseMayWriteAreMapped) {
  const struct {
    const char* name;
    mode_t mode;
    bool viewed;
  } cases[] = {
      {"owner writes", 0644, true},  {"read-only", 0444, true},     {"executable", 0755, true},
      {"group writes", 0664, false}, {"others write", 0646, false}, {"everyone writes", 0666, false},
  };
  for (const auto& c : cases) {
    WriteHost(c.name, std::string(10000, 'x') + c.name);
    ASSERT_EQ(chmod(Host(c.name).c_str(), c.mode), 0);
    EXPECT_EQ(Views(c.name), c.viewed) << c.name;
  }
}

TEST_F(FileView, NothingToMapIsRefused) {
  WriteHost("empty", "");
  EXPECT_FALSE(Views("empty"));
  char bytes[] = "in memory";
  FILE* memory = fmemopen(bytes, sizeof bytes, "rb");
  ASSERT_NE(memory, nullptr);
  PlatformFileView view;
  EXPECT_FALSE(PlatformViewFile(memory, &view));
  (void)fclose(memory);  // only read
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FILE* pipeEnd = fdopen(ends[0], "rb");
  ASSERT_NE(pipeEnd, nullptr);
  EXPECT_FALSE(PlatformViewFile(pipeEnd, &view));
  (void)fclose(pipeEnd);  // only read
  close(ends[1]);
  PlatformReleaseView(&view);  // an empty view is left as it is
}

// Another user may cut short a file of their own at any time.
TEST_F(FileView, AFileOfAnotherUserIsNotMapped) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  WriteHost("theirs", std::string(5000, 'y'));
  ASSERT_EQ(chmod(Host("theirs").c_str(), 0644), 0);
  ASSERT_EQ(chown(Host("theirs").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(Views("theirs"));
}

}  // namespace
