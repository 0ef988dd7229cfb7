// The packer's spool: stored resources come back as they went in, and bytes
// cut short or changed since are refused rather than packed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "temp_drive.h"
#include "tests/platform/pack_support.h"
#include "tools/pack/spool.h"

namespace {

class SpoolTest : public TempDrive {
 protected:
  BundleEntry Put(Spool* spool, uint32_t id, const std::string& bytes) {
    BundleResource resource{256, id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                            BundleMethod::Zstd};
    BundleEntry entry{};
    std::string error;
    EXPECT_TRUE(spool->Put(resource, &entry, &error)) << error;
    return entry;
  }

  // The stored bytes CopyTo gives; false with *error set.
  static bool Copy(Spool* spool, const BundleEntry& entry, std::string* copied, std::string* error) {
    FILE* out = tmpfile();
    bool ok = spool->CopyTo(entry, out, error);
    rewind(out);
    copied->clear();
    for (int c; (c = fgetc(out)) != EOF;) copied->push_back(char(c));
    (void)fclose(out);
    return ok;
  }
};

// Bytes that zstd's fast level cannot shrink at all are stored as they are,
// bytes that it shrinks by less than a sixteenth (noise with a few long
// runs repeated far apart) in its frame, both without level 19's search; so
// are bytes of which it shrinks only a part, into less than a sixteenth of
// its frame (noise, then text). Everything else is stored exactly as the
// bundle stores it. Each comes back as it went in.
TEST_F(SpoolTest, StoresWhatTheFastLevelBarelyShrinksWithoutTheSlowSearch) {
  constexpr size_t kSize = size_t(512) << 10;
  std::string repeats = Noise(kSize, 7);
  for (size_t at = 100000; at + 3000 < repeats.size(); at += 100000)
    repeats.replace(at, 2000, repeats, at / 2, 2000);
  std::string text;
  while (text.size() < kSize)
    text += "/* a script line that repeats */ SAY 'line' " + std::to_string(text.size()) + "\r\n";
  enum Form { kAsItIs, kFast, kBundled };
  const struct {
    const char* what;
    std::string bytes;
    Form form;
  } cases[] = {
      {"noise", Noise(kSize, 3), kAsItIs},
      {"noise with long repeats", repeats, kFast},
      {"text", text, kBundled},
      {"noise, then text", Noise(kSize / 2, 5) + text.substr(0, kSize / 2), kFast},
      {"a little noise, then text", Noise(kSize / 8, 5) + text.substr(0, kSize - kSize / 8), kBundled},
  };
  Spool spool;
  std::string error;
  ASSERT_TRUE(spool.Open(Host("OUT"), &error)) << error;
  uint32_t id = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BundleEntry entry = Put(&spool, id++, c.bytes);
    EXPECT_EQ(entry.method, c.form == kAsItIs ? BundleMethod::Stored : BundleMethod::Zstd);
    std::vector<uint8_t> stored;
    BundleEntry bundled;
    BundleResource resource{256, entry.id, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                            BundleMethod::Zstd};
    BundleStore(resource, &stored, &bundled);
    std::string copied;
    ASSERT_TRUE(Copy(&spool, entry, &copied, &error)) << error;
    if (c.form == kAsItIs) {
      EXPECT_EQ(copied, c.bytes);
    }
    if (c.form == kFast) {
      EXPECT_LT(copied.size(), c.bytes.size());
      EXPECT_LE(copied.size(), stored.size() + copied.size() / 16) << "what the slow search saves";
      EXPECT_NE(copied, std::string(stored.begin(), stored.end())) << "level 19's form";
    }
    if (c.form == kBundled) {
      EXPECT_EQ(copied, std::string(stored.begin(), stored.end()));
    }
    std::vector<uint8_t> back;
    ASSERT_TRUE(spool.ReadResource(entry, &back, &error)) << error;
    EXPECT_EQ(std::string(back.begin(), back.end()), c.bytes);
  }
}

TEST_F(SpoolTest, GivesBackWhatWasStored) {
  Spool spool;
  std::string error;
  ASSERT_TRUE(spool.Open(Host("OUT"), &error)) << error;
  EXPECT_EQ(spool.Path().rfind(Host("OUT.spool-"), 0), 0u) << spool.Path();
  const std::string texts[] = {std::string(100000, 'a'), "short", ""};
  std::vector<BundleEntry> entries;
  for (uint32_t i = 0; i < 3; ++i) entries.push_back(Put(&spool, 1000 + i, texts[i]));
  EXPECT_EQ(entries[0].method, BundleMethod::Zstd);
  EXPECT_EQ(entries[1].offset, entries[0].storedSize);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(spool.ReadResource(entries[i], &bytes, &error)) << error;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), texts[i]);
    std::vector<uint8_t> stored;
    BundleEntry expected;
    BundleResource resource{256, 1000 + i, reinterpret_cast<const uint8_t*>(texts[i].data()), texts[i].size(),
                            BundleMethod::Zstd};
    BundleStore(resource, &stored, &expected);
    std::string copied;
    ASSERT_TRUE(Copy(&spool, entries[i], &copied, &error)) << error;
    EXPECT_EQ(copied, std::string(stored.begin(), stored.end()));
  }
  std::string path = spool.Path();
  {
    Spool gone;
    ASSERT_TRUE(gone.Open(Host("OTHER"), &error));
    path = gone.Path();
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the spool outlives its owner";
}

TEST_F(SpoolTest, RefusesBytesCutShortOrChanged) {
  const struct {
    const char* what;
    bool cut;  // else one byte changed
    const char* message;
  } cases[] = {
      {"cut short", true, "the spool was cut short"},
      {"changed", false, "the spool changed since the resource was stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spool spool;
    std::string error;
    ASSERT_TRUE(spool.Open(Host("OUT"), &error)) << error;
    Put(&spool, 1000, "first resource");
    BundleEntry last = Put(&spool, 1001, std::string(5000, 'x') + "second resource");
    if (c.cut) {
      ASSERT_EQ(truncate(spool.Path().c_str(), off_t(last.offset + last.storedSize - 1)), 0);
    } else {
      FILE* file = fopen(spool.Path().c_str(), "r+b");
      ASSERT_NE(file, nullptr);
      const long middle = long(last.offset) + long(last.storedSize / 2);
      ASSERT_EQ(fseek(file, middle, SEEK_SET), 0);
      int byte = fgetc(file);
      ASSERT_EQ(fseek(file, middle, SEEK_SET), 0);
      ASSERT_EQ(fputc(byte ^ 1, file), byte ^ 1);
      ASSERT_EQ(fclose(file), 0);
    }
    std::string copied;
    EXPECT_FALSE(Copy(&spool, last, &copied, &error));
    EXPECT_EQ(error, c.message);
    std::vector<uint8_t> bytes;
    error.clear();
    EXPECT_FALSE(spool.ReadResource(last, &bytes, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
