// A ZPF patch split into streams and stored in a bundle that way: the split
// itself, patches that must not be split, the rebuilt bytes, and stored
// streams that are damaged.
#include "zpf/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "platform/bundle.h"
#include "tests/zpf/patch_builder.h"
#include "zpf/encoder.h"
#include "zpf/zpf.h"

namespace {

// Blocks of every kind; block size 4, the last block short.
TestPatch EveryKindOfBlock() {
  TestPatch p;
  p.Copy();
  p.Substitute({true, false, true, false}, {0xA1, 0xA2});
  p.Literal({0x11, 0x12, 0x13, 0x14});
  p.Jump(0x123456);
  p.Substitute({false, false, false, false}, {0xB1, 0xB2, 0xB3, 0xB4});
  p.Substitute({true, true, true, true}, {});
  p.Literal({0x21, 0x22});  // 2 of NEW's 26 bytes are left
  p.Finish(PatternBytes(40, 1), PatternBytes(26, 2), 4, 7);
  return p;
}

TEST(ZpfStreamsTest, SplitsDataBytesByTheBlockThatTakesThem) {
  TestPatch p = EveryKindOfBlock();
  p.data.push_back(0xEE);  // after the last block's bytes: kept with the literals
  const Bytes patch = p.Serialize();
  std::vector<uint8_t> streams[ZPF_STREAM_COUNT];
  ASSERT_TRUE(ZpfSplitStreams(patch.data(), patch.size(), streams));
  const size_t head = ZPF_HEADER_SIZE + p.author.size() + p.oldName.size() + p.newName.size();
  EXPECT_EQ(streams[ZPF_STREAM_HEAD], Bytes(patch.begin(), patch.begin() + long(head)));
  // Codes 0 1 3 2 | 1 1 3, four to a byte from the lowest bits.
  EXPECT_EQ(streams[ZPF_STREAM_CODES], Bytes({0xB4, 0x35}));
  // OLD is read next at 8 (two blocks of 4 read, a literal reads none).
  EXPECT_EQ(streams[ZPF_STREAM_JUMPS], Bytes({0x4E, 0x34, 0x12}));
  // Three substitutes' flags (1 keeps OLD's byte), then the 6 bits of the
  // bitmap's last byte that no block takes.
  EXPECT_EQ(streams[ZPF_STREAM_FLAGS], Bytes({0x05, 0x00, 0x0F, 0x00}));
  EXPECT_EQ(streams[ZPF_STREAM_SUBSTITUTES], Bytes({0xA1, 0xA2, 0xB1, 0xB2, 0xB3, 0xB4}));
  EXPECT_EQ(streams[ZPF_STREAM_LITERALS], Bytes({0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0xEE}));
}

// Patches the streams cannot rebuild exactly, or that are not patches at all.
TEST(ZpfStreamsTest, RefusesWhatItCannotRebuildExactly) {
  const struct {
    const char* what;
    void (*change)(TestPatch*, Bytes*);
  } cases[] = {
      {"a password scrambles the bitmap",
       [](TestPatch* p, Bytes* b) {
         p->password = "secret";
         p->header.passwordCrc = CrcOfString("secret");
         *b = p->Serialize();
       }},
      {"the data area cut short by a byte", [](TestPatch*, Bytes* b) { b->pop_back(); }},
      {"a byte between the bitmap and the data area",
       [](TestPatch* p, Bytes* b) {
         ++p->header.dataOffset;
         *b = p->Serialize();
         b->insert(b->begin() + long(p->header.dataOffset) - 1, 0);
       }},
      {"more blocks than the bitmap has bits for",
       [](TestPatch* p, Bytes* b) {
         p->header.blockCount = p->header.controlLength * 4 + 1;
         *b = p->Serialize();
       }},
      {"a substitute's flags past the bitmap's end",
       [](TestPatch* p, Bytes* b) {
         TestPatch q;
         q.Substitute({false, false, false, false, false, false, false, false}, {1, 2, 3, 4, 5, 6, 7, 8});
         q.Finish(PatternBytes(8, 1), PatternBytes(8, 2), 8, 1);
         q.bits = BitWriter();
         q.bits.PutCode(ZPF_OP_SUBSTITUTE);  // one bitmap byte: 6 of the 8 flags missing
         q.header.controlLength = 1;
         q.header.dataOffset = uint32_t(ZpfBitmapOffset(q.header) + 1);
         *p = q;
         *b = q.Serialize();
       }},
      {"another magic", [](TestPatch*, Bytes* b) { (*b)[0] = 'X'; }},
      {"shorter than a header", [](TestPatch*, Bytes* b) { b->resize(100); }},
      {"the strings run past the end", [](TestPatch*, Bytes* b) { b->resize(ZPF_HEADER_SIZE + 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestPatch p = EveryKindOfBlock();
    Bytes patch = p.Serialize();
    c.change(&p, &patch);
    std::vector<uint8_t> streams[ZPF_STREAM_COUNT] = {{1}, {2}, {3}, {4}};
    EXPECT_FALSE(ZpfSplitStreams(patch.data(), patch.size(), streams));
    for (const std::vector<uint8_t>& stream : streams) EXPECT_TRUE(stream.empty());
  }
}

// The bytes of one resource read back in pieces of `piece` bytes, or
// "<damaged>".
Bytes ReadBack(const Bytes& module, size_t piece) {
  BundleView view;
  BundleEntry entry;
  if (BundleOpen(module.data(), module.size(), &view) != BundleStatus::Ok ||
      !BundleFind(view, 256, 1000, &entry))
    return ToBytes("<no bundle>");
  BundleDecoder decoder;
  if (!BundleDecodeStart(&decoder, view, entry)) return ToBytes("<damaged>");
  Bytes out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    size_t got = 0;
    if (!BundleDecodeRead(&decoder, buffer.data(), piece, &got)) return ToBytes("<damaged>");
    if (got == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + long(got));
  }
}

void Put32(Bytes* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = uint8_t(value >> (8 * i));
}

uint32_t Get32(const Bytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

// A module whose one resource, 1000, has the given stored bytes and method,
// every check in the table right for them and for `resource`.
Bytes ModuleOf(const Bytes& stored, BundleMethod method, const Bytes& resource) {
  Bytes module = ToBytes("stub");
  module.insert(module.end(), stored.begin(), stored.end());
  const size_t table = module.size();
  module.resize(table + BUNDLE_ENTRY_SIZE + BUNDLE_TRAILER_SIZE);
  const uint32_t fields[] = {256,
                             1000,
                             0,
                             uint32_t(stored.size()),
                             BundleCrc32(stored.data(), stored.size()),
                             uint32_t(method),
                             uint32_t(resource.size()),
                             BundleCrc32(resource.data(), resource.size())};
  for (size_t i = 0; i < 8; ++i) Put32(&module, table + 4 * i, fields[i]);
  const size_t trailer = table + BUNDLE_ENTRY_SIZE;
  std::memcpy(module.data() + trailer, BUNDLE_MAGIC, sizeof BUNDLE_MAGIC);
  Put32(&module, trailer + 8, BUNDLE_VERSION);
  Put32(&module, trailer + 12, 1);
  Put32(&module, trailer + 16, uint32_t(module.size() - 4));
  Put32(&module, trailer + 28, BundleCrc32(module.data() + table, BUNDLE_ENTRY_SIZE));
  return module;
}

Bytes StreamsForm(const Bytes& patch) {
  std::vector<uint8_t> form;
  EXPECT_TRUE(BundleEncode(BundleMethod::ZpfStreams, patch.data(), patch.size(), &form));
  return form;
}

// NEW from OLD by a few kinds of change that give each stream its share.
Bytes Edited(const Bytes& old, uint32_t seed, size_t inserted) {
  Bytes out = old;
  Bytes noise = PatternBytes(inserted, seed);
  for (size_t i = 100; i < out.size(); i += 997) out[i] ^= uint8_t(1 + i % 7);  // scattered bytes
  out.insert(out.begin() + long(out.size() / 3), noise.begin(), noise.end());
  if (out.size() > 1000)
    out.erase(out.begin() + long(out.size() / 2), out.begin() + long(out.size() / 2 + 300));
  return out;
}

// Every 64th byte one more, as where a program's addresses move.
Bytes Shifted(Bytes bytes) {
  for (size_t i = 0; i < bytes.size(); i += 64) ++bytes[i];
  return bytes;
}

Bytes Text(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += "entry " + std::to_string(i * 7919 % 1000) + " = value\n";
  text.resize(size);
  return ToBytes(text);
}

// Each two pieces of 16 bytes in the other order.
Bytes Swapped(const Bytes& bytes) {
  Bytes out = bytes;
  for (size_t at = 0; at + 32 <= out.size(); at += 32)
    std::swap_ranges(out.begin() + long(at), out.begin() + long(at + 16), out.begin() + long(at + 16));
  return out;
}

Bytes OneChanged(Bytes bytes, size_t at) {
  bytes[at] ^= 0x20;
  return bytes;
}

Bytes Encode(const Bytes& old, const Bytes& now, int blockSize) {
  ZpfEncodeOptions options;
  options.blockSize = blockSize;
  options.jobs = 1;
  options.newName = "NEW.DLL";
  Bytes patch;
  EXPECT_EQ(ZpfEncode(old.data(), old.size(), now.data(), now.size(), options, &patch), ZPF_ENCODE_OK);
  return patch;
}

// Patches come back byte for byte whatever piece the reader asks for: as
// the bundle writer stores them (the streams where they pay for their
// decoding time) and as streams whatever they save.
TEST(ZpfStreamsBundleTest, PatchesComeBackExactly) {
  const Bytes text = Text(200000);
  const struct {
    const char* what;
    Bytes patch;
  } cases[] = {
      {"addresses moved in random bytes",
       Encode(PatternBytes(100000, 3), Shifted(PatternBytes(100000, 3)), 0)},
      {"text, scattered changes and an insertion", Encode(text, Edited(text, 3, 5000), 0)},
      {"block size 1", Encode(Text(20000), Edited(Text(20000), 4, 200), 1)},
      {"block size 256, NEW not a multiple of it", Encode(text, Edited(text, 5, 777), 256)},
      // Runs of copies and jumps longer than the reader's buffers.
      {"block size 2, long runs without data", Encode(text, Edited(text, 6, 10), 2)},
      {"block size 2, one byte changed", Encode(text, OneChanged(text, 100001), 2)},
      {"nothing in common", Encode(PatternBytes(30000, 9), Text(50000), 0)},
      {"OLD empty", Encode({}, Text(10000), 0)},
      {"NEW empty", Encode(text, {}, 0)},
      {"every kind of block, a short last one", EveryKindOfBlock().Serialize()},
      {"pieces of 16 bytes swapped in pairs: a jump in every block",
       Encode(PatternBytes(300000, 11), Swapped(PatternBytes(300000, 11)), 16)},
  };
  bool sawStreams = false;
  bool sawWhole = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BundleResource resource = {256, 1000, c.patch.data(), c.patch.size(), BundleMethod::ZpfStreams};
    Bytes built = ToBytes("stub");
    ASSERT_TRUE(BundleBuild(&resource, 1, &built));
    BundleView view;
    BundleEntry entry;
    ASSERT_EQ(BundleOpen(built.data(), built.size(), &view), BundleStatus::Ok);
    ASSERT_TRUE(BundleFind(view, 256, 1000, &entry));
    // The form that costs least: its bytes and BUNDLE_STREAMS_MIN_GAIN
    // bytes for each millisecond of decoding it takes.
    BundleMethod cheapest = BundleMethod::Stored;
    double least = double(c.patch.size());
    size_t cheapestSize = c.patch.size();
    for (BundleMethod method : {BundleMethod::Zstd, BundleMethod::Lzma2, BundleMethod::ZpfStreams}) {
      Bytes form;
      ASSERT_TRUE(BundleEncode(method, c.patch.data(), c.patch.size(), &form) ||
                  method == BundleMethod::ZpfStreams);
      if (form.empty() || form.size() >= c.patch.size()) continue;
      const double cost =
          double(form.size()) + double(BundleDecodeNanos(method, c.patch.size(), form.data(), form.size())) *
                                    BUNDLE_STREAMS_MIN_GAIN / 1e6;
      if (cost < least) {
        least = cost;
        cheapest = method;
        cheapestSize = form.size();
      }
    }
    EXPECT_EQ(entry.method, cheapest);
    EXPECT_EQ(entry.storedSize, cheapestSize);
    (cheapest == BundleMethod::ZpfStreams ? sawStreams : sawWhole) = true;
    const Bytes forced = ModuleOf(StreamsForm(c.patch), BundleMethod::ZpfStreams, c.patch);
    for (size_t piece : {size_t(1), size_t(7), size_t(65536)}) {
      EXPECT_EQ(ReadBack(built, piece), c.patch);
      EXPECT_EQ(ReadBack(forced, piece), c.patch);
    }
  }
  // Both outcomes of the rule are seen.
  EXPECT_TRUE(sawStreams);
  EXPECT_TRUE(sawWhole);
}

// The streams of a patch each stored as they are, so that their bytes sit
// at known places in the reader's buffers.
Bytes PlainStreamsForm(const Bytes& patch) {
  std::vector<uint8_t> streams[ZPF_STREAM_COUNT];
  EXPECT_TRUE(ZpfSplitStreams(patch.data(), patch.size(), streams));
  Bytes form(BUNDLE_STREAMS_HEADER_SIZE);
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i) {
    Put32(&form, 4 * size_t(i), uint32_t(streams[i].size()));
    Put32(&form, 4 * size_t(ZPF_STREAM_COUNT + i), uint32_t(streams[i].size()));
    form.insert(form.end(), streams[i].begin(), streams[i].end());
  }
  return form;
}

// A patch of `blocks` blocks in random order, each kind as often as `mix`
// names it (J jump, S substitute, L literal, C copy; a mix that ends in a
// copy keeps some OLD bytes in its substitutes, any other none); the last block
// `shortBy` bytes short. Its blocks need not make any NEW: the reader only
// moves bits and bytes.
Bytes RandomBlocks(const char (&mix)[9], uint16_t blockSize, uint32_t blocks, uint32_t shortBy,
                   uint32_t seed) {
  uint32_t state = seed;
  auto next = [&state](uint32_t range) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % range;
  };
  TestPatch p;
  for (uint32_t block = 0; block < blocks; ++block) {
    const uint32_t length = block + 1 == blocks ? blockSize - shortBy : blockSize;
    switch (mix[next(8)]) {
      case 'J':
        p.Jump(next(ZPF_MAX_JUMP + 1));
        break;
      case 'S': {
        std::vector<bool> keep(length);
        Bytes replacements;
        for (uint32_t i = 0; i < length; ++i) {
          keep[i] = mix[7] == 'C' && next(3) == 0;
          if (!keep[i]) replacements.push_back(uint8_t(next(256)));
        }
        p.Substitute(keep, replacements);
        break;
      }
      case 'L':
        p.Literal(PatternBytes(length, next(1000)));
        break;
      default:
        p.Copy();
    }
  }
  const Bytes newFile = PatternBytes(size_t(blocks) * blockSize - shortBy, seed);
  p.Finish(PatternBytes(64, seed), newFile, blockSize, blocks);
  return p.Serialize();
}

// The reader takes whole groups of four blocks at a time where its buffers
// hold them and block by block elsewhere: every block size around a byte of
// flags, streams many times longer than its buffers, a short last block,
// and any piece the caller asks for give the patch back exactly.
TEST(ZpfStreamsBundleTest, RandomBlocksComeBackAcrossEveryBufferEdge) {
  const char mixes[][9] = {"JSSLCCCC", "LLLLLLSC", "SSSSSSJC", "SSSSSSSL"};
  for (uint16_t blockSize : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 255, 256}) {
    const uint32_t blocks = std::min<uint32_t>(30001, 800000 / blockSize);
    for (uint32_t shortBy : {0u, blockSize / 2u}) {
      const char(&mix)[9] = mixes[(blockSize + shortBy) % 4];
      SCOPED_TRACE(testing::Message() << "block size " << blockSize << ", last block short by " << shortBy
                                      << ", blocks " << mix);
      const Bytes patch = RandomBlocks(mix, blockSize, blocks, shortBy, blockSize * 7u + shortBy);
      const Bytes plain = ModuleOf(PlainStreamsForm(patch), BundleMethod::ZpfStreams, patch);
      for (size_t piece : {size_t(1), size_t(13), size_t(4093), size_t(65536)}) {
        EXPECT_EQ(ReadBack(plain, piece), patch) << "piece " << piece;
      }
      EXPECT_EQ(ReadBack(ModuleOf(StreamsForm(patch), BundleMethod::ZpfStreams, patch), 65536), patch);
    }
  }
}

// A decoder's state goes on to the next resource read on the thread: a
// read left part way, one refused as damaged, or one still open beside it
// leaves nothing that the next one reads, whatever the methods.
TEST(ZpfStreamsBundleTest, AReadLeftPartWayLeavesNothingForTheNext) {
  const Bytes text = Text(120000);
  const Bytes first = Encode(text, Edited(text, 8, 4000), 2);
  const Bytes second = Encode(Text(50000), Edited(Text(50000), 9, 900), 0);
  // Each way a patch is stored: the method and the stored bytes.
  auto forms = [](const Bytes& patch) {
    std::vector<std::pair<BundleMethod, Bytes>> all;
    for (BundleMethod method : {BundleMethod::Stored, BundleMethod::Zstd, BundleMethod::Lzma2}) {
      Bytes stored;
      EXPECT_TRUE(BundleEncode(method, patch.data(), patch.size(), &stored));
      all.emplace_back(method, stored);
    }
    all.emplace_back(BundleMethod::ZpfStreams, StreamsForm(patch));
    all.emplace_back(BundleMethod::ZpfStreams, PlainStreamsForm(patch));
    return all;
  };
  const auto firstForms = forms(first);
  const auto secondForms = forms(second);
  Bytes otherFirst = first;
  otherFirst[first.size() / 2] ^= 1;
  for (size_t a = 0; a < firstForms.size(); ++a) {
    for (size_t b = 0; b < secondForms.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "form " << a << ", then form " << b);
      const Bytes module = ModuleOf(firstForms[a].second, firstForms[a].first, first);
      const Bytes next = ModuleOf(secondForms[b].second, secondForms[b].first, second);
      BundleView view;
      BundleEntry entry;
      ASSERT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Ok);
      ASSERT_TRUE(BundleFind(view, 256, 1000, &entry));
      // Left in the bitmap, in the middle of the data and near its end.
      for (size_t leftAt :
           {size_t{5000}, first.size() / 2, first.size() - 3001, first.size() - 1001, first.size() - 101}) {
        for (bool beside : {true, false}) {
          SCOPED_TRACE(testing::Message() << "left at " << leftAt << (beside ? ", one beside" : ""));
          BundleDecoder decoder;
          ASSERT_TRUE(BundleDecodeStart(&decoder, view, entry));
          Bytes piece(leftAt);
          for (size_t have = 0, got = 0; have < leftAt; have += got) {
            ASSERT_TRUE(BundleDecodeRead(&decoder, piece.data() + have, leftAt - have, &got));
            ASSERT_GT(got, 0u);
          }
          // One open beside it starts afresh.
          if (beside) {
            EXPECT_EQ(ReadBack(next, 4096), second);
          }
        }
        EXPECT_EQ(ReadBack(next, 4096), second);
      }
      EXPECT_EQ(ReadBack(next, 4096), second);
      // Refused at its end: the bytes are not those the table names (a
      // table says so for a stored resource, which no reader accepts).
      if (firstForms[a].first != BundleMethod::Stored) {
        EXPECT_EQ(ReadBack(ModuleOf(firstForms[a].second, firstForms[a].first, otherFirst), 3000),
                  ToBytes("<damaged>"));
      }
      EXPECT_EQ(ReadBack(next, 7), second);
    }
  }
}

// A patch that does not split is stored as any other bytes.
TEST(ZpfStreamsBundleTest, APatchThatDoesNotSplitIsStoredWhole) {
  TestPatch p = EveryKindOfBlock();
  p.password = "secret";
  p.header.passwordCrc = CrcOfString("secret");
  Bytes patch = p.Serialize();
  const Bytes text = Text(5000);
  patch.insert(patch.end(), text.begin(), text.end());  // something to compress
  const BundleResource resource = {256, 1000, patch.data(), patch.size(), BundleMethod::ZpfStreams};
  Bytes module = ToBytes("stub");
  ASSERT_TRUE(BundleBuild(&resource, 1, &module));
  BundleView view;
  BundleEntry entry;
  ASSERT_EQ(BundleOpen(module.data(), module.size(), &view), BundleStatus::Ok);
  ASSERT_TRUE(BundleFind(view, 256, 1000, &entry));
  EXPECT_NE(entry.method, BundleMethod::Stored);
  EXPECT_NE(entry.method, BundleMethod::ZpfStreams);
  EXPECT_EQ(ReadBack(module, 4096), patch);
}

// Stored streams that do not rebuild the patch are refused, however they
// are wrong, though every check of the table holds.
TEST(ZpfStreamsBundleTest, DamagedStreamsAreRefused) {
  const Bytes text = Text(100000);
  const Bytes patch = Encode(text, Edited(text, 7, 3000), 0);
  // Each stream in a method of its own choosing, whatever the writer's rule
  // would take: every way a stream is stored is damaged below.
  std::vector<uint8_t> streams[ZPF_STREAM_COUNT];
  ASSERT_TRUE(ZpfSplitStreams(patch.data(), patch.size(), streams));
  const BundleMethod chosen[ZPF_STREAM_COUNT] = {BundleMethod::Lzma2,  BundleMethod::Lzma2,
                                                 BundleMethod::Stored, BundleMethod::Zstd,
                                                 BundleMethod::Zstd,   BundleMethod::Lzma2};
  Bytes good(BUNDLE_STREAMS_HEADER_SIZE);
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i) {
    Bytes form;
    ASSERT_TRUE(BundleEncode(chosen[i], streams[i].data(), streams[i].size(), &form));
    Put32(&good, 4 * size_t(i), uint32_t(streams[i].size()));
    Put32(&good, 4 * size_t(ZPF_STREAM_COUNT + i), uint32_t(form.size()));
    good[8 * ZPF_STREAM_COUNT + size_t(i)] = uint8_t(chosen[i]);
    good.insert(good.end(), form.begin(), form.end());
  }
  ASSERT_EQ(ReadBack(ModuleOf(good, BundleMethod::ZpfStreams, patch), 4096), patch);
  // Offsets of the lengths and the frames in the stored form.
  auto raw = [](int stream) { return 4 * size_t(stream); };
  auto frame = [](int stream) { return 4 * size_t(ZPF_STREAM_COUNT + stream); };
  auto frameAt = [&good, frame](int stream) {
    size_t at = BUNDLE_STREAMS_HEADER_SIZE;
    for (int i = 0; i < stream; ++i) at += Get32(good, frame(i));
    return at;
  };
  const size_t methods = 8 * ZPF_STREAM_COUNT;
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i) ASSERT_GT(Get32(good, frame(i)), 2u) << i;
  // Every way a stream is stored is here, as the cases below expect.
  ASSERT_EQ(good[methods + ZPF_STREAM_CODES], uint8_t(BundleMethod::Lzma2));
  ASSERT_EQ(good[methods + ZPF_STREAM_FLAGS], uint8_t(BundleMethod::Zstd));
  for (uint8_t method = 0; method < 3; ++method)
    ASSERT_NE(std::count(good.begin() + methods, good.begin() + methods + ZPF_STREAM_COUNT, method), 0)
        << method;
  const struct {
    const char* what;
    std::function<void(Bytes*)> change;
  } cases[] = {
      {"a byte of the head's frame changed", [&](Bytes* f) { (*f)[frameAt(ZPF_STREAM_CODES) - 1] ^= 0x10; }},
      {"a byte of the codes' frame changed",
       [&](Bytes* f) { (*f)[frameAt(ZPF_STREAM_CODES) + Get32(good, frame(ZPF_STREAM_CODES)) / 2] ^= 0x10; }},
      {"a byte of the jumps' frame changed", [&](Bytes* f) { (*f)[frameAt(ZPF_STREAM_FLAGS) - 1] ^= 0x02; }},
      {"a byte of the flags' frame changed",
       [&](Bytes* f) { (*f)[frameAt(ZPF_STREAM_FLAGS) + Get32(good, frame(ZPF_STREAM_FLAGS)) / 2] ^= 0x10; }},
      {"a byte of the substitutes' frame changed",
       [&](Bytes* f) { (*f)[frameAt(ZPF_STREAM_SUBSTITUTES) + 6] ^= 0x01; }},
      {"the literals' last byte changed", [&](Bytes* f) { f->back() ^= 0x80; }},
      {"a byte counted with the literals instead of the substitutes",
       [&](Bytes* f) {
         Put32(f, raw(ZPF_STREAM_SUBSTITUTES), Get32(good, raw(ZPF_STREAM_SUBSTITUTES)) - 1);
         Put32(f, raw(ZPF_STREAM_LITERALS), Get32(good, raw(ZPF_STREAM_LITERALS)) + 1);
       }},
      {"a byte counted with the flags instead of the literals",
       [&](Bytes* f) {
         Put32(f, raw(ZPF_STREAM_FLAGS), Get32(good, raw(ZPF_STREAM_FLAGS)) + 1);
         Put32(f, raw(ZPF_STREAM_LITERALS), Get32(good, raw(ZPF_STREAM_LITERALS)) - 1);
       }},
      {"a byte counted with the jumps instead of the literals",
       [&](Bytes* f) {
         Put32(f, raw(ZPF_STREAM_JUMPS), Get32(good, raw(ZPF_STREAM_JUMPS)) + 1);
         Put32(f, raw(ZPF_STREAM_LITERALS), Get32(good, raw(ZPF_STREAM_LITERALS)) - 1);
       }},
      {"a head longer than any header and strings",
       [&](Bytes* f) {
         Put32(f, raw(ZPF_STREAM_HEAD), uint32_t(ZPF_MOST_HEAD + 1));
         Put32(f, raw(ZPF_STREAM_LITERALS),
               Get32(good, raw(ZPF_STREAM_LITERALS)) - uint32_t(ZPF_MOST_HEAD + 1) + Get32(good, raw(0)));
       }},
      {"the frames' boundary moved by a byte",
       [&](Bytes* f) {
         Put32(f, frame(ZPF_STREAM_FLAGS), Get32(good, frame(ZPF_STREAM_FLAGS)) + 1);
         Put32(f, frame(ZPF_STREAM_SUBSTITUTES), Get32(good, frame(ZPF_STREAM_SUBSTITUTES)) - 1);
       }},
      {"the last frame cut short",
       [&](Bytes* f) {
         f->pop_back();
         Put32(f, frame(ZPF_STREAM_LITERALS), Get32(good, frame(ZPF_STREAM_LITERALS)) - 1);
       }},
      {"a byte after the last frame", [&](Bytes* f) { f->push_back(0); }},
      {"a byte after the literals' end, counted in their stored length",
       [&](Bytes* f) {
         f->push_back(0);
         Put32(f, frame(ZPF_STREAM_LITERALS), Get32(good, frame(ZPF_STREAM_LITERALS)) + 1);
       }},
      // The codes in LZMA2, the flags in zstd.
      {"a byte after the codes' end, counted in their stored length",
       [&](Bytes* f) {
         f->insert(f->begin() + long(frameAt(ZPF_STREAM_JUMPS)), 0);
         Put32(f, frame(ZPF_STREAM_CODES), Get32(good, frame(ZPF_STREAM_CODES)) + 1);
       }},
      {"a byte after the flags' end, counted in their stored length",
       [&](Bytes* f) {
         f->insert(f->begin() + long(frameAt(ZPF_STREAM_SUBSTITUTES)), 0);
         Put32(f, frame(ZPF_STREAM_FLAGS), Get32(good, frame(ZPF_STREAM_FLAGS)) + 1);
       }},
      {"frames longer than the stored bytes",
       [&](Bytes* f) { Put32(f, frame(ZPF_STREAM_LITERALS), 0xFFFFFFF0u); }},
      {"the substitutes and the literals swapped",
       [&](Bytes* f) {
         const size_t s = frameAt(ZPF_STREAM_SUBSTITUTES), l = frameAt(ZPF_STREAM_LITERALS);
         Bytes swapped(good.begin() + long(l), good.end());
         swapped.insert(swapped.end(), good.begin() + long(s), good.begin() + long(l));
         std::copy(swapped.begin(), swapped.end(), f->begin() + long(s));
         for (auto [a, b] : {std::pair{raw(ZPF_STREAM_SUBSTITUTES), raw(ZPF_STREAM_LITERALS)},
                             std::pair{frame(ZPF_STREAM_SUBSTITUTES), frame(ZPF_STREAM_LITERALS)}}) {
           Put32(f, a, Get32(good, b));
           Put32(f, b, Get32(good, a));
         }
       }},
      {"a stream's method unknown", [&](Bytes* f) { (*f)[methods + ZPF_STREAM_LITERALS] = 9; }},
      {"a stream stored as streams", [&](Bytes* f) { (*f)[methods + ZPF_STREAM_CODES] = 3; }},
      {"a byte after the methods not 0", [&](Bytes* f) { (*f)[methods + ZPF_STREAM_COUNT + 1] = 1; }},
      {"only the lengths", [&](Bytes* f) { f->resize(BUNDLE_STREAMS_HEADER_SIZE); }},
      {"shorter than the lengths", [&](Bytes* f) { f->resize(BUNDLE_STREAMS_HEADER_SIZE - 1); }},
  };
  ASSERT_EQ(ReadBack(ModuleOf(good, BundleMethod::ZpfStreams, patch), 4096), patch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes form = good;
    c.change(&form);
    EXPECT_EQ(ReadBack(ModuleOf(form, BundleMethod::ZpfStreams, patch), 4096), ToBytes("<damaged>"));
  }
  // Sound streams, but the table names another size or check for the patch.
  Bytes longer = patch;
  longer.push_back(0);
  Bytes shorter(patch.begin(), patch.end() - 1);
  Bytes other = patch;
  other[patch.size() / 2] ^= 1;
  for (const Bytes* named : {&longer, &shorter, &other}) {
    SCOPED_TRACE(named->size() - patch.size() + 1);
    EXPECT_EQ(ReadBack(ModuleOf(good, BundleMethod::ZpfStreams, *named), 4096), ToBytes("<damaged>"));
  }
  // Each stream read by another method than it was stored with.
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i) {
    for (uint8_t other = 1; other < 3; ++other) {
      SCOPED_TRACE("stream " + std::to_string(i) + " method + " + std::to_string(other));
      Bytes form = good;
      form[methods + size_t(i)] = uint8_t((form[methods + size_t(i)] + other) % 3);
      EXPECT_EQ(ReadBack(ModuleOf(form, BundleMethod::ZpfStreams, patch), 4096), ToBytes("<damaged>"));
    }
  }
}

}  // namespace
