// The resource bundle format: writing, reading and refusing damaged bundles.
#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A stub followed by a bundle of three resources, one of them empty.
std::vector<uint8_t> SampleModule() {
  static const std::vector<uint8_t> patch =
      Bytes(std::string("ZPF\0"
                        "1.50 patch bytes",
                        20));
  static const std::vector<uint8_t> script = Bytes("/* REXX */\r\nsay 'hi'\r\n");
  const BundleResource resources[] = {
      {256, 1000, patch.data(), patch.size()},
      {256, 1001, nullptr, 0},
      {256, 10000, script.data(), script.size()},
  };
  std::vector<uint8_t> module = Bytes(
      "\x7F"
      "ELF stub bytes");
  EXPECT_TRUE(BundleBuild(resources, 3, &module));
  return module;
}

std::string Find(const BundleView& view, uint32_t type, uint32_t id) {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (!BundleFind(view, type, id, &bytes, &size)) return "<none>";
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

TEST(BundleTest, RoundTripBehindAStub) {
  std::vector<uint8_t> module = SampleModule();
  BundleView view;
  ASSERT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Ok);
  EXPECT_EQ(view.bundleStart, std::strlen("\x7F"
                                          "ELF stub bytes"));
  EXPECT_EQ(view.count, 3u);
  EXPECT_EQ(Find(view, 256, 1000), std::string("ZPF\0"
                                               "1.50 patch bytes",
                                               20));
  EXPECT_EQ(Find(view, 256, 1001), "");  // present and empty
  EXPECT_EQ(Find(view, 256, 10000), "/* REXX */\r\nsay 'hi'\r\n");
  EXPECT_EQ(Find(view, 256, 1002), "<none>");
  EXPECT_EQ(Find(view, 257, 1000), "<none>");
  BundleEntry entry = BundleEntryAt(view, 2);
  EXPECT_EQ(entry.id, 10000u);
  EXPECT_EQ(entry.offset, 20u);
}

TEST(BundleTest, EmptyBundleAndNoBundle) {
  std::vector<uint8_t> module = Bytes("stub");
  ASSERT_TRUE(BundleBuild(nullptr, 0, &module));
  BundleView view;
  ASSERT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Ok);
  EXPECT_EQ(view.count, 0u);
  EXPECT_EQ(view.bundleStart, 4u);

  std::vector<uint8_t> plain(100, 'x');
  EXPECT_EQ(BundleOpen(plain.data(), plain.size(), &view), BundleStatus::NoBundle);
  EXPECT_EQ(BundleOpen(plain.data(), 0, &view), BundleStatus::NoBundle);
  EXPECT_EQ(BundleOpen(nullptr, 0, &view), BundleStatus::NoBundle);
}

TEST(BundleTest, WriterRefusesDuplicatesAndLeavesOutputAlone) {
  const uint8_t a = 'a';
  const BundleResource twice[] = {{256, 7, &a, 1}, {256, 7, &a, 1}};
  std::vector<uint8_t> out = Bytes("stub");
  EXPECT_FALSE(BundleBuild(twice, 2, &out));
  EXPECT_EQ(out, Bytes("stub"));
  const BundleResource differentTypes[] = {{256, 7, &a, 1}, {257, 7, &a, 1}};
  EXPECT_TRUE(BundleBuild(differentTypes, 2, &out));
}

// Rewrites a 32-bit field of the trailer or table and, for the table, keeps
// its check right so that the reader must catch the field itself.
void Put32(std::vector<uint8_t>* module, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*module)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void FixTableCheck(std::vector<uint8_t>* module) {
  size_t trailer = module->size() - BUNDLE_TRAILER_SIZE;
  uint32_t count = (*module)[trailer + 12];
  size_t table = trailer - count * BUNDLE_ENTRY_SIZE;
  Put32(module, trailer + 28, BundleCrc32(module->data() + table, count * BUNDLE_ENTRY_SIZE));
}

TEST(BundleTest, DamagedBundlesAreRefused) {
  const std::vector<uint8_t> good = SampleModule();
  const size_t trailer = good.size() - BUNDLE_TRAILER_SIZE;
  const size_t table = trailer - 3 * BUNDLE_ENTRY_SIZE;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    bool fixCheck;
  };
  const Case cases[] = {
      {"version 1 (no checks of the bytes)", trailer + 8, 1, false},
      {"version 3", trailer + 8, 3, false},
      {"version 0", trailer + 8, 0, false},
      {"count beyond the bundle", trailer + 12, 0x10000000, false},
      {"count one more", trailer + 12, 4, false},
      {"bundle larger than the file", trailer + 16, 0x7FFFFFFF, false},
      {"bundle size above 4 GiB", trailer + 20, 1, false},
      {"bundle smaller than its trailer", trailer + 16, 8, false},
      {"reserved word set", trailer + 24, 1, false},
      {"table check wrong", trailer + 28, 0, false},
      {"table byte changed", table + 4, 1002, false},
      {"offset past the data", table + 8, 1000, true},
      {"size past the data", table + 12, 0xFFFFFFFF, true},
      {"offset + size wraps 32 bits", table + 2 * BUNDLE_ENTRY_SIZE + 8, 0xFFFFFFF0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> module = good;
    Put32(&module, c.at, c.value);
    if (c.fixCheck) FixTableCheck(&module);
    BundleView view;
    EXPECT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Damaged);
  }
}

// A file cut anywhere: cut at the end, the trailer is gone; cut at the front
// (the bundle copied without all of its head), the sizes no longer fit. The
// reader must never look outside the bytes it is given.
TEST(BundleTest, TruncatedFilesNeverReadOutside) {
  const std::vector<uint8_t> good = SampleModule();
  BundleView view;
  for (size_t keep = 0; keep < good.size(); ++keep) {
    std::vector<uint8_t> head(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_NE(BundleOpen(head.data(), head.size(), &view), BundleStatus::Ok) << keep;

    std::vector<uint8_t> tail(good.end() - static_cast<std::ptrdiff_t>(keep), good.end());
    BundleStatus status = BundleOpen(tail.data(), tail.size(), &view);
    if (keep < BUNDLE_TRAILER_SIZE) {
      EXPECT_EQ(status, BundleStatus::NoBundle) << keep;
    } else if (keep < good.size() - 15) {  // shorter than the bundle: the stub is 15 bytes
      EXPECT_EQ(status, BundleStatus::Damaged) << keep;
    } else {
      EXPECT_EQ(status, BundleStatus::Ok) << keep;
    }
  }
}

TEST(BundleTest, CrcOfKnownText) {
  const char text[] = "123456789";
  EXPECT_EQ(BundleCrc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

}  // namespace
