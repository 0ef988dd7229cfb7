// The resource bundle format: writing, reading and refusing damaged bundles.
#include "platform/bundle.h"

#include <gtest/gtest.h>

#include "zpf/format.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Copies the characters one for one, so a string built with an explicit length keeps its embedded
// NUL bytes.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A stub followed by a bundle of three resources, one of them empty.
std::vector<uint8_t> SampleModule() {
  // The explicit length 20 keeps the NUL after "ZPF": 4 bytes for "ZPF\0" plus 16 for "1.50 patch
  // bytes". Without it the literal would end at the NUL and give 3 bytes.
  static const std::vector<uint8_t> patch =
      Bytes(std::string("ZPF\0"
                        "1.50 patch bytes",
                        20));
  static const std::vector<uint8_t> script = Bytes("/* REXX */\r\nsay 'hi'\r\n");
  // Resource 1001 has a null pointer and size 0, so the empty case sits between two resources with
  // data. All three share type 256.
  const BundleResource resources[] = {
      {256, 1000, patch.data(), patch.size()},
      {256, 1001, nullptr, 0},
      {256, 10000, script.data(), script.size()},
  };
  // The literal is split so that the hex escape ends after 7F. Written as one, "\x7FE" would take
  // the hex digit E into the escape. The stub is 1 + 14 = 15 bytes.
  std::vector<uint8_t> module = Bytes(
      "\x7F"
      "ELF stub bytes");
  // The bundle is appended after the stub bytes already in `module`. A failed build is reported
  // here, but the module is still returned.
  EXPECT_TRUE(BundleBuild(resources, 3, &module));
  return module;
}

std::string Find(const BundleView& view, uint32_t type, uint32_t id) {
  BundleEntry entry;
  if (!BundleFind(view, type, id, &entry)) return "<none>";
  std::vector<uint8_t> bytes;
  if (!BundleDecodeAll(view, entry, &bytes)) return "<damaged>";
  return std::string(bytes.begin(), bytes.end());
}

TEST(BundleTest, RoundTripBehindAStub) {
  std::vector<uint8_t> module = SampleModule();
  BundleView view;
  // Opening finds the bundle from the end of the buffer, so the 15 stub bytes in front are
  // skipped.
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
  // The type is part of the key: id 1000 under type 257 is not found.
  EXPECT_EQ(Find(view, 257, 1000), "<none>");
  BundleEntry entry = BundleEntryAt(view, 2);
  EXPECT_EQ(entry.id, 10000u);
  // Offsets count from the bundle's start, not the file's: the 20-byte patch plus the empty
  // resource put the script at 20.
  EXPECT_EQ(entry.offset, 20u);
}

TEST(BundleTest, EmptyBundleAndNoBundle) {
  std::vector<uint8_t> module = Bytes("stub");
  // With no resources the bundle is only its table and trailer. The bundle starts right after the
  // 4 bytes of "stub".
  ASSERT_TRUE(BundleBuild(nullptr, 0, &module));
  BundleView view;
  ASSERT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Ok);
  EXPECT_EQ(view.count, 0u);
  EXPECT_EQ(view.bundleStart, 4u);

  std::vector<uint8_t> plain(100, 'x');
  // Bytes with no trailer, a zero size and a null pointer all give NoBundle, not Damaged.
  EXPECT_EQ(BundleOpen(plain.data(), plain.size(), &view), BundleStatus::NoBundle);
  EXPECT_EQ(BundleOpen(plain.data(), 0, &view), BundleStatus::NoBundle);
  EXPECT_EQ(BundleOpen(nullptr, 0, &view), BundleStatus::NoBundle);
}

TEST(BundleTest, WriterRefusesDuplicatesAndLeavesOutputAlone) {
  const uint8_t a = 'a';
  const BundleResource twice[] = {{256, 7, &a, 1}, {256, 7, &a, 1}};
  std::vector<uint8_t> out = Bytes("stub");
  // Two resources with the same type and id are refused. The output keeps exactly its earlier
  // bytes, with nothing half appended.
  EXPECT_FALSE(BundleBuild(twice, 2, &out));
  EXPECT_EQ(out, Bytes("stub"));
  const BundleResource differentTypes[] = {{256, 7, &a, 1}, {257, 7, &a, 1}};
  // The same id under another type is a different key and is accepted.
  EXPECT_TRUE(BundleBuild(differentTypes, 2, &out));
}

// Rewrites a 32-bit field of the trailer or table and, for the table, keeps
// its check right so that the reader must catch the field itself.
void Put32(std::vector<uint8_t>* module, size_t at, uint32_t value) {
  // Writes least significant byte first. For example, 1002 = 0x3EA becomes EA 03 00 00.
  for (int i = 0; i < 4; ++i) (*module)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void FixTableCheck(std::vector<uint8_t>* module) {
  size_t trailer = module->size() - BUNDLE_TRAILER_SIZE;
  // Only the low byte of the count at trailer+12 is read, which covers the small counts used here.
  // The table is taken to end where the trailer begins.
  uint32_t count = (*module)[trailer + 12];
  size_t table = trailer - count * BUNDLE_ENTRY_SIZE;
  // The table check is stored at trailer+28. It is a CRC over every table entry.
  Put32(module, trailer + 28, BundleCrc32(module->data() + table, count * BUNDLE_ENTRY_SIZE));
}

TEST(BundleTest, DamagedBundlesAreRefused) {
  const std::vector<uint8_t> good = SampleModule();
  const size_t trailer = good.size() - BUNDLE_TRAILER_SIZE;
  // Sample has three resources, so the table is three entries just before the trailer.
  const size_t table = trailer - 3 * BUNDLE_ENTRY_SIZE;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    bool fixCheck;
  };
  // Trailer fields by offset: version at +8, count at +12, bundle size at +16 with its high word
  // at +20, a reserved word at +24 and the table check at +28. Entry fields: id at +4, offset at
  // +8, stored size at +12.
  const Case cases[] = {
      {"version 1 (no checks of the bytes)", trailer + 8, 1, false},
      {"version 5", trailer + 8, 5, false},
      {"version 3 (entries without newSize)", trailer + 8, 3, false},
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
    // Only for cases that change a table entry is the table check recomputed. Otherwise the check
    // itself would already give Damaged, and the field's own test would go unseen.
    if (c.fixCheck) FixTableCheck(&module);
    BundleView view;
    // The script is 22 bytes. With offset 0xFFFFFFF0, offset + size is 0x100000006, which wraps to
    // 6 in 32 bits. The reader must refuse it all the same.
    EXPECT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Damaged);
  }
}

// A file cut anywhere: cut at the end, the trailer is gone; cut at the front
// (the bundle copied without all of its head), the sizes no longer fit. The
// reader must never look outside the bytes it is given.
TEST(BundleTest, TruncatedFilesNeverReadOutside) {
  const std::vector<uint8_t> good = SampleModule();
  BundleView view;
  // The head case keeps a prefix shorter than the whole module, so the trailer is never at its
  // end. The tail case keeps the last `keep` bytes, as if the front of the file were lost.
  for (size_t keep = 0; keep < good.size(); ++keep) {
    std::vector<uint8_t> head(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_NE(BundleOpen(head.data(), head.size(), &view), BundleStatus::Ok) << keep;

    std::vector<uint8_t> tail(good.end() - static_cast<std::ptrdiff_t>(keep), good.end());
    BundleStatus status = BundleOpen(tail.data(), tail.size(), &view);
    // Fewer bytes than a trailer cannot hold the magic, so the bundle is not recognised at all.
    if (keep < BUNDLE_TRAILER_SIZE) {
      EXPECT_EQ(status, BundleStatus::NoBundle) << keep;
    } else if (keep < good.size() - 15) {  // shorter than the bundle: the stub is 15 bytes
      EXPECT_EQ(status, BundleStatus::Damaged) << keep;
    } else {
      EXPECT_EQ(status, BundleStatus::Ok) << keep;
    }
  }
}

// Bytes that compress: lines of a patch-like text with a counter in them.
std::vector<uint8_t> Compressible(size_t size) {
  std::string text;
  // The counter runs through line * 7 % 1000, so the lines repeat after 1000 of them. The text is
  // then cut to exactly `size` bytes, even mid-line.
  for (int line = 0; text.size() < size; ++line)
    text += "block " + std::to_string(line * 7 % 1000) + " copies\r\n";
  text.resize(size);
  return Bytes(text);
}

// Mostly zero bytes with a few small ones at random: zstd's entropy coder
// stores them about as well as LZMA2's, so LZMA2 does not pay for them.
std::vector<uint8_t> Sparse(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    // A linear congruential step. Unsigned arithmetic wraps modulo 2^32, so the sequence is the
    // same on every run.
    x = x * 1103515245u + 12345u;
    // A top byte below 230 gives zero, about 230 in 256 bytes, or 90%. The rest take a value 0 to
    // 3 from bits 16 and 17.
    b = (x >> 24) < 230 ? 0 : static_cast<uint8_t>((x >> 16) & 3);
  }
  return bytes;
}

std::vector<uint8_t> Noise(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    // Each byte is the top byte of the next step, with the same seed as Sparse, so the noise is
    // the same on every run.
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Reads a resource `piece` bytes at a time; "<damaged>" when refused.
std::string DecodeInPieces(const BundleView& view, uint32_t id, size_t piece) {
  BundleEntry entry;
  if (!BundleFind(view, 256, id, &entry)) return "<none>";
  BundleDecoder decoder;
  if (!BundleDecodeStart(&decoder, view, entry)) return "<damaged>";
  std::string out;
  // Small pieces, 7 in the codec cases, force many reads. Internal blocks are then crossed in
  // mid-read.
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    size_t got = 0;
    if (!BundleDecodeRead(&decoder, buffer.data(), buffer.size(), &got)) return "<damaged>";
    if (got == 0) return out;
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
}

TEST(BundleCodecTest, EveryMethodGivesBackTheBytes) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    BundleMethod asked, stored;
  } cases[] = {
      {"text stored as it is", Compressible(5000), BundleMethod::Stored, BundleMethod::Stored},
      {"text compressed", Compressible(5000), BundleMethod::Zstd, BundleMethod::Zstd},
      {"over the 64 KiB a reader takes at once", Compressible(300000), BundleMethod::Zstd,
       BundleMethod::Zstd},
      {"noise does not shrink: stored", Noise(3000), BundleMethod::Zstd, BundleMethod::Stored},
      {"empty: stored", {}, BundleMethod::Zstd, BundleMethod::Stored},
      {"one byte: stored", Bytes("x"), BundleMethod::Zstd, BundleMethod::Stored},
      {"text in LZMA2", Compressible(5000), BundleMethod::Lzma2, BundleMethod::Lzma2},
      {"LZMA2 over 64 KiB", Compressible(300000), BundleMethod::Lzma2, BundleMethod::Lzma2},
      {"LZMA2 not enough smaller: zstd", Sparse(5000), BundleMethod::Lzma2, BundleMethod::Zstd},
      {"noise in neither: stored", Noise(3000), BundleMethod::Lzma2, BundleMethod::Stored},
      {"empty, LZMA2 asked: stored", {}, BundleMethod::Lzma2, BundleMethod::Stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BundleResource resource = {256, 1000, c.bytes.data(), c.bytes.size(), c.asked};
    std::vector<uint8_t> module = Bytes("stub");
    ASSERT_TRUE(BundleBuild(&resource, 1, &module));
    BundleView view;
    ASSERT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Ok);
    BundleEntry entry;
    ASSERT_TRUE(BundleFind(view, 256, 1000, &entry));
    EXPECT_EQ(entry.method, c.stored);
    EXPECT_EQ(entry.size, c.bytes.size());
    // Compressed text over 4000 bytes must shrink below a quarter. For example, 5000 bytes of text
    // must be stored in fewer than 1250 bytes.
    if (c.stored != BundleMethod::Stored && c.bytes.size() > 4000) {
      EXPECT_LT(entry.storedSize * 4, entry.size);
    }
    const std::string expected(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(Find(view, 256, 1000), expected);
    // Every case is read both at once and 7 bytes at a time. The two decoding paths must agree.
    EXPECT_EQ(DecodeInPieces(view, 1000, 7), expected);
  }
}

// Asked for LZMA2, the writer keeps it only where it saves 1/16 of zstd's
// bytes: on patch-like text about 10%, on sparse bytes nothing.
TEST(BundleCodecTest, Lzma2OnlyWhereItSavesEnoughOverZstd) {
  for (const std::vector<uint8_t>& bytes :
       {Compressible(5000), Compressible(20000), Sparse(5000), Sparse(20000)}) {
    std::vector<uint8_t> zstd;
    std::vector<uint8_t> lzma2;
    ASSERT_TRUE(BundleEncode(BundleMethod::Zstd, bytes.data(), bytes.size(), &zstd));
    ASSERT_TRUE(BundleEncode(BundleMethod::Lzma2, bytes.data(), bytes.size(), &lzma2));
    const BundleResource resource = {256, 1000, bytes.data(), bytes.size(), BundleMethod::Lzma2};
    std::vector<uint8_t> stored;
    BundleEntry entry;
    // BundleStore gives the stored bytes and the entry the writer would produce for one resource.
    // They are compared with direct encodings of both methods.
    BundleStore(resource, &stored, &entry);
    // Cross-multiplying keeps this in integers: LZMA2 pays when its size is at most zstd's times
    // (G - 1) / G. With G of 16, as the comment above says, 1600 zstd bytes need LZMA2 at 1500 or
    // fewer.
    const bool pays = lzma2.size() * BUNDLE_LZMA2_MIN_GAIN <= zstd.size() * (BUNDLE_LZMA2_MIN_GAIN - 1);
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes: zstd " + std::to_string(zstd.size()) + ", LZMA2 " +
                 std::to_string(lzma2.size()));
    EXPECT_EQ(entry.method, pays ? BundleMethod::Lzma2 : BundleMethod::Zstd);
    // The stored bytes must equal the direct encoding byte for byte. Encoding the same input is
    // taken to give the same output.
    EXPECT_EQ(stored, pays ? lzma2 : zstd);
  }
}

// Entry fields of a version 3 table, and a module of two compressed
// resources whose entries can be changed with their checks kept right, so
// that only the decoder can notice.
enum Field : size_t {
  // Byte offsets within a table entry. Type and id sit at 0 and 4.
  kOffset = 8,
  kStoredSize = 12,
  kStoredCheck = 16,
  kMethod = 20,
  kSize = 24,
  kCheck = 28
};

struct TwoResources {
  std::vector<uint8_t> module;
  // `table` is the module offset of entry 0. `dataStart` is where the resources' stored bytes
  // begin, right after the stub.
  size_t table;  // first entry
  size_t dataStart;

  uint32_t Get(uint32_t index, Field field) const {
    size_t at = table + index * BUNDLE_ENTRY_SIZE + field;
    // The last byte is widened to uint32_t before the shift. A byte of 0x80 or more shifted 24 as
    // an int would overflow.
    return module[at] | module[at + 1] << 8 | module[at + 2] << 16 | uint32_t(module[at + 3]) << 24;
  }
  void Set(uint32_t index, Field field, uint32_t value) {
    Put32(&module, table + index * BUNDLE_ENTRY_SIZE + field, value);
  }
  // Makes the stored check of entry 0 and the table check match again.
  void FixChecks() {
    // The entry's stored check is rewritten first, because it lies inside the table that the table
    // check then covers. The other order would leave the table check stale.
    Set(0, kStoredCheck, BundleCrc32(module.data() + dataStart + Get(0, kOffset), Get(0, kStoredSize)));
    size_t trailer = module.size() - BUNDLE_TRAILER_SIZE;
    Put32(&module, trailer + 28, BundleCrc32(module.data() + table, 2 * BUNDLE_ENTRY_SIZE));
  }
};

// Both resources stored by `method`, whichever a writer would choose.
TwoResources CompressedModule(BundleMethod method) {
  // Static, so the two texts of 20000 and 9000 bytes are built once and shared by every call.
  static const std::vector<uint8_t> first = Compressible(20000);
  static const std::vector<uint8_t> second = Compressible(9000);
  TwoResources m;
  m.module = Bytes("stub");
  m.dataStart = m.module.size();
  BundleEntry entries[2];
  uint32_t id = 1000;
  for (const std::vector<uint8_t>* bytes : {&first, &second}) {
    std::vector<uint8_t> stored;
    EXPECT_TRUE(BundleEncode(method, bytes->data(), bytes->size(), &stored));
    // The entry is built from the encoded output: stored size and CRC of the stored bytes, method,
    // original size and CRC of the original bytes. `id - 1000` maps ids 1000 and 1001 to slots 0
    // and 1.
    entries[id - 1000] = {256,
                          id,
                          0,
                          uint32_t(stored.size()),
                          BundleCrc32(stored.data(), stored.size()),
                          method,
                          uint32_t(bytes->size()),
                          BundleCrc32(bytes->data(), bytes->size())};
    m.module.insert(m.module.end(), stored.begin(), stored.end());
    ++id;
  }
  std::vector<uint8_t> tail;
  // The table and trailer for the two entries are appended after the stored data.
  EXPECT_TRUE(BundleTail(entries, 2, &tail));
  m.module.insert(m.module.end(), tail.begin(), tail.end());
  // The table is found from the end: trailer size plus two entries back from the module's last
  // byte.
  m.table = m.module.size() - BUNDLE_TRAILER_SIZE - 2 * BUNDLE_ENTRY_SIZE;
  return m;
}

void DamagedResourcesAreRefused(const TwoResources& good) {
  // Entry 0's stored size and decoded size are read once from the unchanged module. Each case's
  // change uses them as `s` and `n`.
  const uint32_t stored = good.Get(0, kStoredSize);
  const uint32_t size = good.Get(0, kSize);
  const struct {
    const char* what;
    void (*change)(TwoResources*, uint32_t stored, uint32_t size);
    bool fixChecks;
  } cases[] = {
      {"a stored byte changed",
       [](TwoResources* m, uint32_t s, uint32_t) { m->module[m->dataStart + s / 2] ^= 0x40; }, false},
      {"a stored byte changed, its check made to match",
       [](TwoResources* m, uint32_t s, uint32_t) { m->module[m->dataStart + s / 2] ^= 0x40; }, true},
      {"the stream's last byte changed",
       [](TwoResources* m, uint32_t s, uint32_t) { m->module[m->dataStart + s - 1] ^= 1; }, true},
      {"cut short by one byte", [](TwoResources* m, uint32_t s, uint32_t) { m->Set(0, kStoredSize, s - 1); },
       true},
      {"cut short to half", [](TwoResources* m, uint32_t s, uint32_t) { m->Set(0, kStoredSize, s / 2); },
       true},
      {"cut to nothing", [](TwoResources* m, uint32_t, uint32_t) { m->Set(0, kStoredSize, 0); }, true},
      {"bytes after the stream's end",
       [](TwoResources* m, uint32_t s, uint32_t) { m->Set(0, kStoredSize, s + 1); }, true},
      {"decodes to one byte more than its size",
       [](TwoResources* m, uint32_t, uint32_t n) { m->Set(0, kSize, n - 1); }, true},
      {"decodes to one byte less than its size",
       [](TwoResources* m, uint32_t, uint32_t n) { m->Set(0, kSize, n + 1); }, true},
      {"decoded bytes fail their check",
       [](TwoResources* m, uint32_t, uint32_t) { m->Set(0, kCheck, m->Get(0, kCheck) ^ 1); }, true},
      {"taken as stored bytes", [](TwoResources* m, uint32_t, uint32_t) { m->Set(0, kMethod, 0); }, true},
      {"taken as a patch's streams",
       [](TwoResources* m, uint32_t, uint32_t) { m->Set(0, kMethod, uint32_t(BundleMethod::ZpfStreams)); },
       true},
      {"taken as the other method",
       [](TwoResources* m, uint32_t, uint32_t) {
         m->Set(0, kMethod,
                m->Get(0, kMethod) == uint32_t(BundleMethod::Zstd) ? uint32_t(BundleMethod::Lzma2)
                                                                   : uint32_t(BundleMethod::Zstd));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoResources m = good;
    c.change(&m, stored, size);
    if (c.fixChecks) m.FixChecks();
    BundleView view;
    BundleStatus status = BundleOpen(m.module.data(), m.module.size(), &view);
    // Refusing the whole bundle at open is accepted as well. Otherwise it must open and only
    // resource 1000 must fail.
    if (status == BundleStatus::Damaged) continue;  // refused as a whole: as good
    ASSERT_EQ(status, BundleStatus::Ok);
    EXPECT_EQ(DecodeInPieces(view, 1000, 4096), "<damaged>");
    std::vector<uint8_t> bytes = Bytes("left over");
    BundleEntry entry;
    ASSERT_TRUE(BundleFind(view, 256, 1000, &entry));
    // The output vector starts non-empty. A refused decode must leave it empty, not holding "left
    // over" or partial bytes.
    EXPECT_FALSE(BundleDecodeAll(view, entry, &bytes));
    EXPECT_TRUE(bytes.empty());
    // The other resource is not affected.
    EXPECT_EQ(Find(view, 256, 1001).size(), 9000u);
  }
}

TEST(BundleCodecTest, DamagedTruncatedOrWrongSizeResourcesAreRefused) {
  for (BundleMethod method : {BundleMethod::Zstd, BundleMethod::Lzma2}) {
    // The method is shown as its number, so a failure names which codec was under way.
    SCOPED_TRACE("method " + std::to_string(uint32_t(method)));
    DamagedResourcesAreRefused(CompressedModule(method));
  }
}

TEST(BundleCodecTest, UnknownMethodIsADamagedBundle) {
  TwoResources m = CompressedModule(BundleMethod::Zstd);
  // Unlike swapping between known methods in the cases above, an out-of-range method is caught
  // when the bundle is opened.
  m.Set(1, kMethod, BUNDLE_METHOD_COUNT);
  m.FixChecks();
  BundleView view;
  EXPECT_EQ(BundleOpen(m.module.data(), m.module.size(), &view), BundleStatus::Damaged);
}

// A version 2 bundle (every resource stored, 20-byte entries) written by an
// earlier packer still reads: its resources are stored ones.
TEST(BundleTest, VersionTwoIsStillRead) {
  const std::vector<uint8_t> patch = Compressible(3000);
  const std::vector<uint8_t> script = Bytes("/* REXX */\r\n");
  std::vector<uint8_t> module = Bytes("old stub");
  const size_t start = module.size();
  module.insert(module.end(), patch.begin(), patch.end());
  module.insert(module.end(), script.begin(), script.end());
  const size_t table = module.size();
  // Room for the data, two 20-byte entries and a trailer. Each entry holds type, id, offset, size
  // and a CRC of the bytes.
  module.resize(table + 2 * BUNDLE_ENTRY_SIZE_STORED_ONLY + BUNDLE_TRAILER_SIZE);
  const struct {
    uint32_t id, offset;
    const std::vector<uint8_t>& bytes;
  } entries[] = {{1000, 0, patch}, {10000, uint32_t(patch.size()), script}};
  for (size_t i = 0; i < 2; ++i) {
    size_t at = table + i * BUNDLE_ENTRY_SIZE_STORED_ONLY;
    Put32(&module, at, 256);
    Put32(&module, at + 4, entries[i].id);
    Put32(&module, at + 8, entries[i].offset);
    Put32(&module, at + 12, uint32_t(entries[i].bytes.size()));
    Put32(&module, at + 16, BundleCrc32(entries[i].bytes.data(), entries[i].bytes.size()));
  }
  const size_t trailer = table + 2 * BUNDLE_ENTRY_SIZE_STORED_ONLY;
  std::memcpy(module.data() + trailer, BUNDLE_MAGIC, sizeof BUNDLE_MAGIC);
  Put32(&module, trailer + 8, BUNDLE_VERSION_STORED_ONLY);
  Put32(&module, trailer + 12, 2);
  // The bundle size counts from the first resource byte to the end of the trailer: 3000 + 12 bytes
  // of data, two 20-byte entries and the trailer.
  Put32(&module, trailer + 16, uint32_t(module.size() - start));
  Put32(&module, trailer + 28, BundleCrc32(module.data() + table, 2 * BUNDLE_ENTRY_SIZE_STORED_ONLY));

  BundleView view;
  ASSERT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Ok);
  // The bundle starts after the 8 bytes of "old stub".
  EXPECT_EQ(view.bundleStart, start);
  EXPECT_EQ(Find(view, 256, 1000), std::string(patch.begin(), patch.end()));
  EXPECT_EQ(Find(view, 256, 10000), "/* REXX */\r\n");
  BundleEntry entry;
  ASSERT_TRUE(BundleFind(view, 256, 1000, &entry));
  EXPECT_EQ(entry.method, BundleMethod::Stored);
  // The byte lies inside the patch's data, outside the table. The table check still matches, so
  // the bundle opens and only decoding finds the damage.
  module[start + 10] ^= 1;  // the bytes of a version 2 resource are checked as well
  ASSERT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Ok);
  EXPECT_EQ(Find(view, 256, 1000), "<damaged>");
}

// A patch: a ZPF header that names `newSize`, then bytes that compress.
std::vector<uint8_t> PatchNaming(uint32_t newSize) {
  // The header is zeroed first, so fields not set here are 0. The copies include the terminating
  // NUL: 4 bytes for "ZPF" and 5 for "1.50".
  ZPF_HEADER header = {};
  std::memcpy(header.magic, "ZPF", 4);
  std::memcpy(header.version, "1.50", 5);
  header.newSize = newSize;
  std::vector<uint8_t> patch(ZPF_HEADER_SIZE);
  ZpfEncodeHeader(header, patch.data());
  // 300000 bytes follow the header. This is more than one zstd block, so the header sits in the
  // first block only.
  const std::vector<uint8_t> rest = Compressible(300000);  // more than one zstd block
  patch.insert(patch.end(), rest.begin(), rest.end());
  return patch;
}

// The same bundle as an earlier packer wrote it: version 3, entries of 32
// bytes without newSize.
std::vector<uint8_t> AsVersionThree(const std::vector<uint8_t>& module) {
  const size_t trailer = module.size() - BUNDLE_TRAILER_SIZE;
  const uint32_t count = module[trailer + 12];
  const size_t table = trailer - count * BUNDLE_ENTRY_SIZE;
  // Everything before the table is kept as it is, so the shorter table starts at the same offset
  // `table`.
  std::vector<uint8_t> old(module.begin(), module.begin() + static_cast<std::ptrdiff_t>(table));
  for (uint32_t i = 0; i < count; ++i) {
    const auto entry = module.begin() + static_cast<std::ptrdiff_t>(table + i * BUNDLE_ENTRY_SIZE);
    // Each entry keeps only its first BUNDLE_ENTRY_SIZE_WITHOUT_NEW_SIZE bytes. The trailing
    // newSize field is dropped.
    old.insert(old.end(), entry, entry + BUNDLE_ENTRY_SIZE_WITHOUT_NEW_SIZE);
  }
  old.insert(old.end(), module.begin() + static_cast<std::ptrdiff_t>(trailer), module.end());
  const size_t oldTrailer = old.size() - BUNDLE_TRAILER_SIZE;
  const uint32_t bundleSize = old[oldTrailer + 16] | old[oldTrailer + 17] << 8 | old[oldTrailer + 18] << 16 |
                              uint32_t(old[oldTrailer + 19]) << 24;
  Put32(&old, oldTrailer + 8, BUNDLE_VERSION_WITHOUT_NEW_SIZE);
  // The bundle shrinks by the dropped bytes of every entry. The table check is recomputed over the
  // shorter table.
  Put32(&old, oldTrailer + 16, bundleSize - count * (BUNDLE_ENTRY_SIZE - BUNDLE_ENTRY_SIZE_WITHOUT_NEW_SIZE));
  Put32(&old, oldTrailer + 28, BundleCrc32(old.data() + table, count * BUNDLE_ENTRY_SIZE_WITHOUT_NEW_SIZE));
  return old;
}

// A patch's newSize, for sizing things: the table carries it, so nothing
// is decoded for it, not even when the stored bytes are damaged (the
// export refuses those); a version 3 bundle, still read, has it from the
// patch's first bytes. Bytes without a ZPF header carry 0.
TEST(BundleTest, PatchNewSizeFromTheTableOrTheHead) {
  const std::vector<uint8_t> patch = PatchNaming(0x01234567);
  const std::vector<uint8_t> script = Bytes("/* REXX */\r\n" + std::string(200, ' '));
  // 100 bytes of the patch, shorter than a header per the field comment below. The head cannot
  // supply a newSize.
  const std::vector<uint8_t> shortPatch(patch.begin(), patch.begin() + 100);
  const BundleResource resources[] = {
      {256, 1000, patch.data(), patch.size(), BundleMethod::Zstd},
      {256, 1001, patch.data(), patch.size(), BundleMethod::Lzma2},
      {256, 1002, patch.data(), patch.size(), BundleMethod::Stored},
      {256, 1003, shortPatch.data(), shortPatch.size(), BundleMethod::Zstd},
      {256, 10000, script.data(), script.size(), BundleMethod::Zstd},
  };
  std::vector<uint8_t> current = Bytes("stub");
  ASSERT_TRUE(BundleBuild(resources, std::size(resources), &current));
  const std::vector<uint8_t> earlier = AsVersionThree(current);
  const struct {
    const char* what;
    const std::vector<uint8_t>& module;
    uint32_t version;
    // In version 4 the table answers for the short resource, with 0. Version 3 must read the head,
    // which is too short, so it fails.
    bool shortHasSize;  // a resource shorter than a header
  } cases[] = {{"version 4", current, BUNDLE_VERSION, true},
               {"version 3", earlier, BUNDLE_VERSION_WITHOUT_NEW_SIZE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BundleView view;
    ASSERT_EQ(BundleOpen(c.module.data(), c.module.size(), &view), BundleStatus::Ok);
    EXPECT_EQ(view.version, c.version);
    for (uint32_t id : {1000u, 1001u, 1002u}) {
      SCOPED_TRACE(id);
      BundleEntry entry;
      ASSERT_TRUE(BundleFind(view, 256, id, &entry));
      // Only a version 4 entry carries newSize. Version 3 entries show 0, and BundlePatchNewSize
      // then reads it from the patch's first bytes.
      EXPECT_EQ(entry.newSize, c.version == BUNDLE_VERSION ? 0x01234567u : 0u);
      uint32_t newSize = 0;
      ASSERT_TRUE(BundlePatchNewSize(view, entry, &newSize));
      EXPECT_EQ(newSize, 0x01234567u);
      EXPECT_EQ(Find(view, 256, id), std::string(patch.begin(), patch.end()));
    }
    BundleEntry entry;
    // Starts at 1 so the call is seen to write 0 even when it fails.
    uint32_t newSize = 1;
    ASSERT_TRUE(BundleFind(view, 256, 1003, &entry));
    EXPECT_EQ(BundlePatchNewSize(view, entry, &newSize), c.shortHasSize);
    EXPECT_EQ(newSize, 0u);
    EXPECT_EQ(Find(view, 256, 1003), std::string(shortPatch.begin(), shortPatch.end()));
    ASSERT_TRUE(BundleFind(view, 256, 10000, &entry));
    // The script has no ZPF header, so its entry carries 0.
    EXPECT_EQ(entry.newSize, 0u);
    EXPECT_EQ(Find(view, 256, 10000), std::string(script.begin(), script.end()));
  }

  // The zstd patch's stored bytes damaged at their start: version 4 sizes
  // it from its table, version 3 cannot; both refuse to give its bytes.
  for (const std::vector<uint8_t>* module : {&std::as_const(current), &earlier}) {
    std::vector<uint8_t> damaged = *module;
    BundleView view;
    BundleEntry entry;
    ASSERT_EQ(BundleOpen(damaged.data(), damaged.size(), &view), BundleStatus::Ok);
    ASSERT_TRUE(BundleFind(view, 256, 1000, &entry));
    // The view points into `damaged`, opened before the change, so the table checks passed. XOR
    // with 0x5A alters the first 8 stored bytes of the zstd patch.
    for (size_t i = 0; i < 8; ++i) damaged[view.bundleStart + entry.offset + i] ^= 0x5A;
    uint32_t newSize = 0;
    // Version 4 still has newSize from its table. Version 3 has to decode the damaged head and
    // fails.
    EXPECT_EQ(BundlePatchNewSize(view, entry, &newSize), view.version == BUNDLE_VERSION);
    EXPECT_EQ(Find(view, 256, 1000), "<damaged>");
  }
}

TEST(BundleTest, CrcOfKnownText) {
  const char text[] = "123456789";
  // 0xCBF43926 is the standard check value of CRC-32, reflected, with polynomial 0xEDB88320, over
  // "123456789".
  EXPECT_EQ(BundleCrc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

// The checksum a bit at a time, as the polynomial defines it.
uint32_t BitwiseCrc32(const uint8_t* data, size_t size, uint32_t crc) {
  // The inversions before and after let a previous result be passed back in as `crc` to continue
  // over more bytes. Starting from 0 gives the plain checksum.
  crc ^= 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // Reflected form: the low bit decides whether the polynomial is folded in as the value shifts
    // right.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// Every length past each way's threshold (64 bytes for 128-bit folding, 256
// for 512-bit, 512 for the table lanes), from every alignment within a cache
// line, whole and continued at splits: the steps, the tails and the carried
// value. The bitwise value of each prefix is carried on a byte at a time.
TEST(BundleTest, CrcMatchesTheBitwiseDefinition) {
  constexpr size_t kLongest = 1100;
  constexpr size_t kAlignments = 64;
  // 64 spare bytes let every length up to 1100 be read from each of 64 starting offsets.
  std::vector<uint8_t> bytes(kLongest + kAlignments);
  uint32_t seed = 12345;
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  for (size_t offset = 0; offset < kAlignments; ++offset) {
    const uint8_t* data = bytes.data() + offset;
    uint32_t expected = 0;
    for (size_t size = 0; size <= kLongest; ++size) {
      // The expected value is carried one byte at a time through the bitwise version. Each size
      // costs one step, not a full recomputation.
      if (size > 0) expected = BitwiseCrc32(data + size - 1, 1, expected);
      ASSERT_EQ(BundleCrc32(data, size), expected) << "offset " << offset << " size " << size;
      // Splits start at offset % 7 and step by 61. Different offsets then test different split
      // points, and each continues the first part's CRC through the third argument.
      for (size_t split = offset % 7; split <= size; split += 61) {
        ASSERT_EQ(BundleCrc32(data + split, size - split, BundleCrc32(data, split)), expected)
            << "offset " << offset << " size " << size << " split " << split;
      }
    }
  }
}

}  // namespace
