// ZPF_PatchStreams on memory streams: no file system, the hooks called only
// when the checks before them have passed, NEW's bytes and its checksum
// handed back for the caller to prove.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/zpf/patch_builder.h"
#include "zpf/engine_state.h"
#include "zpf/zpf.h"

namespace {

// Memory files for one application. NEW is an open_memstream stream: its
// bytes can be looked at only after it is closed.
struct MemoryFiles {
  Bytes patch;
  Bytes old;
  bool oldOpens = true;
  ZPF_STATUS openOldAnswer = ZPF_OK;
  ZPF_STATUS createNewAnswer = ZPF_OK;

  int openOldCalls = 0;
  int createNewCalls = 0;
  uint32_t newCrcSeen = 0;
  FILE* oldFile = nullptr;
  FILE* newFile = nullptr;
  char* newBytes = nullptr;
  size_t newSize = 0;

  MemoryFiles() = default;
  MemoryFiles(const MemoryFiles&) = delete;
  MemoryFiles& operator=(const MemoryFiles&) = delete;
  ~MemoryFiles() {
    Close();
    free(newBytes);
  }
  void Close() {
    if (oldFile != nullptr) (void)fclose(oldFile);  // only read
    if (newFile != nullptr) {
      EXPECT_EQ(fclose(newFile), 0);  // sets newBytes and newSize
    }
    oldFile = newFile = nullptr;
  }
  Bytes New() const { return Bytes(newBytes, newBytes + newSize); }

  ZPF_STATUS Run(uint32_t* newCrc) {
    FILE* patchFile = fmemopen(patch.data(), patch.size(), "rb");
    ZPF_STREAM_HOOKS hooks{this, OpenOld, CreateNew};
    ZPF_STATUS status = ZPF_PatchStreams(patchFile, &hooks, newCrc);
    (void)fclose(patchFile);  // only read
    Close();
    return status;
  }

  static ZPF_STATUS OpenOld(void* context, uint32_t newCrc, FILE** oldFile) {
    MemoryFiles& m = *static_cast<MemoryFiles*>(context);
    ++m.openOldCalls;
    m.newCrcSeen = newCrc;
    if (m.openOldAnswer != ZPF_OK) return m.openOldAnswer;
    if (m.oldOpens) m.oldFile = fmemopen(m.old.data(), m.old.size(), "rb");
    *oldFile = m.oldFile;
    return ZPF_OK;
  }
  static ZPF_STATUS CreateNew(void* context, FILE** newFile) {
    MemoryFiles& m = *static_cast<MemoryFiles*>(context);
    ++m.createNewCalls;
    if (m.createNewAnswer != ZPF_OK) return m.createNewAnswer;
    m.newFile = open_memstream(&m.newBytes, &m.newSize);
    *newFile = m.newFile;
    return ZPF_OK;
  }
};

class Streams : public ::testing::Test {
 public:
  void SetUp() override {
    ZPF_SetCallback(nullptr, 100);
    ZPF_SetPassword("");
    oldFile = PatternBytes(300, 31);
    patch = TestPatch{};
    // Every code once: copy, jump back, substitute, literal.
    patch.Copy();
    patch.Jump(100);
    patch.Substitute({true, false, true, true}, {0xEE});
    patch.Literal({1, 2, 3, 4});
    expected = Bytes(oldFile.begin(), oldFile.begin() + 4);
    expected.insert(expected.end(), oldFile.begin() + 100, oldFile.begin() + 108);
    expected[9] = 0xEE;
    expected.insert(expected.end(), {1, 2, 3, 4});
    patch.Finish(oldFile, expected, 4, 4);
    files = std::make_unique<MemoryFiles>();
    files->old = oldFile;
  }

  Bytes oldFile, expected;
  TestPatch patch;
  std::unique_ptr<MemoryFiles> files;
};

TEST_F(Streams, AppliesBetweenMemoryStreams) {
  files->patch = patch.Serialize();
  uint32_t newCrc = 0;
  EXPECT_EQ(files->Run(&newCrc), ZPF_OK);
  EXPECT_EQ(files->New(), expected);
  EXPECT_EQ(newCrc, Crc(expected));
  EXPECT_EQ(files->newCrcSeen, Crc(expected));
  EXPECT_EQ(g_zpfEngine.lastStatus, ZPF_OK);
  EXPECT_EQ(g_zpfEngine.work, nullptr);
}

// The statuses come in ZPF_Patch's order, and a hook runs only when every
// check before it has passed: nothing is created before OLD is proved.
TEST_F(Streams, HooksRunOnlyAfterTheChecksBeforeThem) {
  const struct {
    const char* name;
    void (*arrange)(Streams&);
    ZPF_STATUS status;
    int openOldCalls;
    int createNewCalls;
  } cases[] = {
      {"bad magic", [](Streams& t) { memcpy(t.patch.header.magic, "ZPG", 4); }, ZPF_INVALID_ZPF, 0, 0},
      {"other version", [](Streams& t) { memcpy(t.patch.header.version, "1.40", 5); }, ZPF_VERSION_MISMATCH,
       0, 0},
      {"wrong password",
       [](Streams& t) {
         t.patch.password = "secret";
         t.patch.Finish(t.oldFile, t.expected, 4, 4);
       },
       ZPF_WRONG_PASSWORD, 0, 0},
      {"already patched", [](Streams& t) { t.files->openOldAnswer = ZPF_ALREADY_PATCHED; },
       ZPF_ALREADY_PATCHED, 1, 0},
      {"no OLD", [](Streams& t) { t.files->openOldAnswer = ZPF_CANT_OPEN_OLD; }, ZPF_CANT_OPEN_OLD, 1, 0},
      {"OLD exists but does not open", [](Streams& t) { t.files->oldOpens = false; }, ZPF_INCORRECT_OLD, 1,
       0},
      {"OLD of another revision", [](Streams& t) { t.files->old[299] ^= 1; }, ZPF_INCORRECT_OLD, 1, 0},
      {"same file", [](Streams& t) { t.files->createNewAnswer = ZPF_SAME_FILE; }, ZPF_SAME_FILE, 1, 1},
      {"NEW cannot be created", [](Streams& t) { t.files->createNewAnswer = ZPF_CANT_CREATE_NEW; },
       ZPF_CANT_CREATE_NEW, 1, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    files->patch = patch.Serialize();
    EXPECT_EQ(files->Run(nullptr), c.status) << c.name;
    EXPECT_EQ(g_zpfEngine.lastStatus, c.status) << c.name;
    EXPECT_EQ(files->openOldCalls, c.openOldCalls) << c.name;
    EXPECT_EQ(files->createNewCalls, c.createNewCalls) << c.name;
    EXPECT_EQ(files->newSize, 0u) << c.name;
  }
}

// An OLD that cannot be opened counts as the empty file: it is the right
// revision only for a patch of an empty OLD, and then it cannot be read.
TEST_F(Streams, UnopenableOldOfAnEmptyRevisionCannotBeOpened) {
  patch.Finish({}, expected, 4, 4);
  files->oldOpens = false;
  files->patch = patch.Serialize();
  EXPECT_EQ(files->Run(nullptr), ZPF_CANT_OPEN_OLD);
  EXPECT_EQ(files->createNewCalls, 0);
}

// A NEW whose bytes do not reach the disk is refused, not reported applied.
TEST_F(Streams, UnwritableNewIsCorrupted) {
  files->patch = patch.Serialize();
  FILE* patchFile = fmemopen(files->patch.data(), files->patch.size(), "rb");
  ASSERT_NE(patchFile, nullptr);
  struct Context {
    MemoryFiles* files;
    FILE* full;
  } context{files.get(), nullptr};
  ZPF_STREAM_HOOKS hooks{&context,
                         [](void* c, uint32_t newCrc, FILE** oldFile) {
                           return MemoryFiles::OpenOld(static_cast<Context*>(c)->files, newCrc, oldFile);
                         },
                         [](void* c, FILE** newFile) {
                           // Every write to this device fails for want of space.
                           *newFile = static_cast<Context*>(c)->full = fopen("/dev/full", "wb");
                           return *newFile != nullptr ? ZPF_OK : ZPF_CANT_CREATE_NEW;
                         }};
  EXPECT_EQ(ZPF_PatchStreams(patchFile, &hooks, nullptr), ZPF_NEW_CORRUPTED);
  ASSERT_NE(context.full, nullptr);
  (void)fclose(context.full);  // its failure is what was tested
  (void)fclose(patchFile);     // only read
}

// The stream is read from its start, wherever the caller left it.
TEST_F(Streams, PatchIsReadFromItsStart) {
  files->patch = patch.Serialize();
  FILE* patchFile = fmemopen(files->patch.data(), files->patch.size(), "rb");
  ASSERT_EQ(fseek(patchFile, 50, SEEK_SET), 0);
  ZPF_STREAM_HOOKS hooks{files.get(), MemoryFiles::OpenOld, MemoryFiles::CreateNew};
  EXPECT_EQ(ZPF_PatchStreams(patchFile, &hooks, nullptr), ZPF_OK);
  (void)fclose(patchFile);  // only read
  files->Close();
  EXPECT_EQ(files->New(), expected);
}

// A read-only stream over bytes in memory that counts what is read from it:
// the engine's reads as the file system would see them.
struct CountingSource {
  Bytes bytes;
  uint64_t position = 0;
  uint64_t bytesRead = 0;
  uint64_t readCalls = 0;

  FILE* Open() {
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* out, size_t size) -> ssize_t {
      CountingSource& s = *static_cast<CountingSource*>(cookie);
      ++s.readCalls;
      size_t take = s.position < s.bytes.size() ? std::min<size_t>(size, s.bytes.size() - s.position) : 0;
      memcpy(out, s.bytes.data() + s.position, take);
      s.position += take;
      s.bytesRead += take;
      return ssize_t(take);
    };
    io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
      CountingSource& s = *static_cast<CountingSource*>(cookie);
      int64_t base = whence == SEEK_SET   ? 0
                     : whence == SEEK_CUR ? int64_t(s.position)
                                          : int64_t(s.bytes.size());
      if (base + *offset < 0) return -1;
      s.position = uint64_t(base + *offset);
      *offset = off64_t(s.position);
      return 0;
    };
    FILE* file = fopencookie(this, "rb", io);
    // A cookie stream reads through its buffer whatever is asked (an
    // unbuffered one byte by byte); a buffer of one page passes the
    // engine's page-sized reads on as they are.
    EXPECT_EQ(setvbuf(file, nullptr, _IOFBF, 4096), 0);
    return file;
  }
};

// Hooks over counting sources for the patch and OLD; NEW in memory.
struct CountedApply {
  CountingSource patch, old;
  FILE* oldFile = nullptr;
  FILE* newFile = nullptr;
  char* newBytes = nullptr;
  size_t newSize = 0;

  ~CountedApply() { free(newBytes); }

  ZPF_STATUS Run() {
    FILE* patchFile = patch.Open();
    ZPF_STREAM_HOOKS hooks{this,
                           [](void* c, uint32_t, FILE** f) {
                             *f = static_cast<CountedApply*>(c)->oldFile =
                                 static_cast<CountedApply*>(c)->old.Open();
                             return ZPF_OK;
                           },
                           [](void* c, FILE** f) {
                             CountedApply& a = *static_cast<CountedApply*>(c);
                             *f = a.newFile = open_memstream(&a.newBytes, &a.newSize);
                             return ZPF_OK;
                           }};
    ZPF_STATUS status = ZPF_PatchStreams(patchFile, &hooks, nullptr);
    (void)fclose(patchFile);  // only read
    if (oldFile != nullptr) (void)fclose(oldFile);
    if (newFile != nullptr) {
      EXPECT_EQ(fclose(newFile), 0);
    }
    return status;
  }
  Bytes New() const { return Bytes(newBytes, newBytes + newSize); }
};

// A moved section: the patch copies a few blocks from one stretch of OLD,
// then a few from another far away, back and forth through a file much
// larger than any read buffer. A buffer thrown away at every jump reads
// OLD hundreds of times over; each byte should be read about once for the
// checksum and once for the blocks.
TEST(StreamReads, JumpsBackAndForthReadOldAboutTwice) {
  constexpr uint32_t kOldSize = 4 << 20;
  constexpr uint32_t kFar = 2 << 20;
  constexpr uint16_t kBlock = 256;
  ZPF_SetCallback(nullptr, 100);
  ZPF_SetPassword("");
  CountedApply apply;
  apply.old.bytes = PatternBytes(kOldSize, 41);
  const Bytes& old = apply.old.bytes;

  TestPatch patch;
  Bytes expected;
  uint32_t blocks = 0;
  for (uint32_t near = 0, far = kFar; near + 3 * kBlock <= kFar; near += 3 * kBlock, far += 2 * kBlock) {
    patch.Jump(near);
    patch.Copy();
    patch.Copy();
    expected.insert(expected.end(), old.begin() + near, old.begin() + near + 3 * kBlock);
    patch.Jump(far);
    patch.Copy();
    expected.insert(expected.end(), old.begin() + far, old.begin() + far + 2 * kBlock);
    blocks += 5;
  }
  patch.Finish(old, expected, kBlock, blocks);
  apply.patch.bytes = patch.Serialize();

  ASSERT_EQ(apply.Run(), ZPF_OK);
  EXPECT_EQ(apply.New(), expected);
  EXPECT_LE(apply.old.bytesRead, 2 * uint64_t(kOldSize) + kOldSize / 4);
}

// Once a stream has shown its end, blocks past it read zeros without asking
// the stream again: a patch whose blocks run past the end of its data area
// and of OLD costs a few reads, not one per block or per page.
TEST(StreamReads, EndOfFileIsRememberedNotReadForEveryBlock) {
  ZPF_SetCallback(nullptr, 100);
  ZPF_SetPassword("");
  const Bytes old = PatternBytes(100, 42);
  struct Case {
    const char* what;
    TestPatch patch;
    Bytes expected;
  };
  Case cases[2];
  // Literal blocks whose data the data area lacks, each after a jump past
  // the end of OLD.
  cases[0].what = "literals and jumps";
  for (int k = 0; k < 1000; ++k) {
    cases[0].patch.bits.PutCode(ZPF_OP_LITERAL);
    cases[0].patch.Jump(uint32_t(200 + 4 * k));
  }
  cases[0].expected = Bytes(8000, 0);
  cases[0].patch.Finish(old, cases[0].expected, 4, 2000);
  // Copy blocks running on from OLD's start through 62 pages past its end.
  cases[1].what = "copies over many pages";
  for (int k = 0; k < 1000; ++k) cases[1].patch.Copy();
  cases[1].expected = old;
  cases[1].expected.resize(256000, 0);
  cases[1].patch.Finish(old, cases[1].expected, 256, 1000);

  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountedApply apply;
    apply.old.bytes = old;
    apply.patch.bytes = c.patch.Serialize();
    ASSERT_EQ(apply.Run(), ZPF_OK);
    EXPECT_EQ(apply.New(), c.expected);
    EXPECT_LE(apply.patch.readCalls, 20u);
    EXPECT_LE(apply.old.readCalls, 10u);
  }
}

// A patch that comes back to the same few dozen places of OLD again and
// again: once each place has been read, visiting it again costs no read. A
// cache that kept only its first 128 KB would read the page of every place
// at every visit (48 places 64 KiB apart, visited in 16 rounds: 720 more
// reads than one round).
TEST(StreamReads, PlacesVisitedAgainAreNotReadAgain) {
  constexpr uint32_t kPlaces = 48, kApart = 64 << 10;
  constexpr uint16_t kBlock = 256;
  ZPF_SetCallback(nullptr, 100);
  ZPF_SetPassword("");
  const Bytes old = PatternBytes(kPlaces * kApart, 45);
  // The reads of OLD for a patch that visits every place `rounds` times, a
  // round on taking the next block of each place.
  auto readsFor = [&](uint32_t rounds) {
    CountedApply apply;
    apply.old.bytes = old;
    TestPatch patch;
    Bytes expected;
    for (uint32_t round = 0; round < rounds; ++round) {
      for (uint32_t place = 0; place < kPlaces; ++place) {
        const uint32_t at = place * kApart + round * kBlock;
        patch.Jump(at);
        expected.insert(expected.end(), old.begin() + at, old.begin() + at + kBlock);
      }
    }
    patch.Finish(old, expected, kBlock, kPlaces * rounds);
    apply.patch.bytes = patch.Serialize();
    EXPECT_EQ(apply.Run(), ZPF_OK);
    EXPECT_EQ(apply.New(), expected);
    return apply.old.readCalls;
  };
  const uint64_t once = readsFor(1), often = readsFor(16);
  EXPECT_LE(often, once + kPlaces / 4) << "one round: " << once << " reads";
}

// NEW goes out in pieces of one size, every one but the last: each write
// then covers whole pages of the file. A small NEW takes small pieces (each
// page of the buffer they span is a fresh page at its first touch), a large
// one pieces of 64 KiB. Blocks of 100 bytes end a piece in every way (a run
// of copies, a literal, a substitution), and the bytes past the end of a
// piece must begin the next one.
constexpr uint16_t kPieceBlock = 100;

// OLD and the patch that rebuilds *expected, a NEW of a little under
// newSize bytes (within 700), from OLD in rounds of seven blocks.
Bytes PiecesPatch(size_t newSize, Bytes* old, Bytes* expected) {
  *old = PatternBytes(newSize, 46);
  expected->clear();
  TestPatch patch;
  uint32_t blocks = 0;
  // A literal takes nothing from OLD: each round reads six blocks of it.
  for (uint32_t oldAt = 0; expected->size() < newSize - 7 * kPieceBlock;
       oldAt += 6 * kPieceBlock, blocks += 7) {
    for (int k = 0; k < 5; ++k) patch.Copy();
    expected->insert(expected->end(), old->begin() + oldAt, old->begin() + oldAt + 5 * kPieceBlock);
    const Bytes literal = PatternBytes(kPieceBlock, blocks);
    patch.Literal(literal);
    expected->insert(expected->end(), literal.begin(), literal.end());
    std::vector<bool> keep(kPieceBlock, true);
    keep[blocks % kPieceBlock] = false;
    patch.Substitute(keep, {0x5A});
    expected->insert(expected->end(), old->begin() + oldAt + 5 * kPieceBlock,
                     old->begin() + oldAt + 6 * kPieceBlock);
    (*expected)[expected->size() - kPieceBlock + blocks % kPieceBlock] = 0x5A;
  }
  patch.Finish(*old, *expected, kPieceBlock, blocks);
  return patch.Serialize();
}

// NEW as a stream that keeps its bytes and the size of every write; OLD from
// `oldFile`, opened by the hook.
struct PieceSink {
  FILE* oldFile = nullptr;
  FILE* newFile = nullptr;
  Bytes bytes;
  std::vector<size_t> writes;

  ZPF_STREAM_HOOKS Hooks() {
    return {this,
            [](void* context, uint32_t, FILE** oldFile) {
              *oldFile = static_cast<PieceSink*>(context)->oldFile;
              return ZPF_OK;
            },
            [](void* context, FILE** newFile) {
              PieceSink& s = *static_cast<PieceSink*>(context);
              cookie_io_functions_t io{};
              io.write = [](void* cookie, const char* bytes, size_t size) -> ssize_t {
                PieceSink& sink = *static_cast<PieceSink*>(cookie);
                sink.bytes.insert(sink.bytes.end(), bytes, bytes + size);
                sink.writes.push_back(size);
                return ssize_t(size);
              };
              *newFile = s.newFile = fopencookie(&s, "wb", io);
              EXPECT_EQ(setvbuf(s.newFile, nullptr, _IONBF, 0), 0);
              return ZPF_OK;
            }};
  }
  void Close() {
    if (oldFile != nullptr) (void)fclose(oldFile);  // only read
    if (newFile != nullptr) {
      EXPECT_EQ(fclose(newFile), 0);
    }
    oldFile = newFile = nullptr;
  }

  // Every write but the last is `piece` bytes; the last takes the rest,
  // with a block that crossed the last mark.
  void ExpectPieces(const Bytes& expected, size_t piece) const {
    EXPECT_EQ(bytes, expected);
    ASSERT_FALSE(writes.empty());
    EXPECT_GT(writes.back(), 0u);
    EXPECT_LE(writes.back(), piece + kPieceBlock);
    for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], piece) << "write " << i;
  }
};

struct PieceCase {
  size_t newSize;  // about; the rounds of seven blocks end past it
  size_t piece;
};

class StreamWrites : public ::testing::TestWithParam<PieceCase> {};

TEST_P(StreamWrites, NewIsWrittenInWholePieces) {
  ZPF_SetCallback(nullptr, 100);
  ZPF_SetPassword("");
  Bytes old, expected;
  Bytes patchBytes = PiecesPatch(GetParam().newSize, &old, &expected);
  PieceSink sink;
  sink.oldFile = fmemopen(old.data(), old.size(), "rb");
  ZPF_STREAM_HOOKS hooks = sink.Hooks();
  FILE* patchFile = fmemopen(patchBytes.data(), patchBytes.size(), "rb");
  EXPECT_EQ(ZPF_PatchStreams(patchFile, &hooks, nullptr), ZPF_OK);
  (void)fclose(patchFile);  // only read
  sink.Close();
  sink.ExpectPieces(expected, GetParam().piece);
}

// The sizes around each step of the pieces, 512 KiB and 1 MiB (a NEW ends
// within 700 bytes below the size asked for).
constexpr PieceCase kPieceCases[] = {
    {3 * 65536 + 1234, 16 << 10}, {512 << 10, 16 << 10},       {(512 << 10) + 700, 32 << 10},
    {1 << 20, 32 << 10},          {(1 << 20) + 700, 64 << 10},
};
INSTANTIATE_TEST_SUITE_P(NewSizes, StreamWrites, ::testing::ValuesIn(kPieceCases),
                         [](const ::testing::TestParamInfo<PieceCase>& info) {
                           return "New" + std::to_string(info.param.newSize);
                         });

// With OLD and the patch in memory NEW is built in the engine's work area,
// whose pages stay for every later application: once a NEW has written
// pieces of 64 KiB there, a small NEW takes them too (its calls would cost
// more than the pages it spares), and a CRC-32 read through the area warms
// it the same way.
TEST(StreamWrites, PiecesSpanTheWorkAreaAlreadyWritten) {
  ZPF_SetCallback(nullptr, 100);
  ZPF_SetPassword("");
  TempDir dir;
  Bytes smallOld, smallNew, largeOld, largeNew;
  WriteFile(dir / "small.zpf", PiecesPatch(200 << 10, &smallOld, &smallNew));
  WriteFile(dir / "small.old", smallOld);
  WriteFile(dir / "large.zpf", PiecesPatch((1 << 20) + 700, &largeOld, &largeNew));
  WriteFile(dir / "large.old", largeOld);
  auto pieces = [&](const std::string& name, const Bytes& expected, size_t piece) {
    SCOPED_TRACE(name);
    PieceSink sink;
    sink.oldFile = fopen(dir.Str(name + ".old").c_str(), "rb");
    ASSERT_NE(sink.oldFile, nullptr);
    ZPF_STREAM_HOOKS hooks = sink.Hooks();
    FILE* patchFile = fopen(dir.Str(name + ".zpf").c_str(), "rb");
    ASSERT_NE(patchFile, nullptr);
    uint32_t newCrc = 0, writtenCrc = 0;
    EXPECT_EQ(ZPF_PatchFileStreams(patchFile, &hooks, &newCrc, &writtenCrc), ZPF_OK);
    (void)fclose(patchFile);  // only read
    sink.Close();
    EXPECT_EQ(writtenCrc, newCrc);
    sink.ExpectPieces(expected, piece);
  };
  g_zpfEngine.workAreaWarm = 0;  // as at the start of a process
  pieces("small", smallNew, 16 << 10);
  pieces("small", smallNew, 16 << 10);
  pieces("large", largeNew, 64 << 10);
  pieces("small", smallNew, 64 << 10);

  g_zpfEngine.workAreaWarm = 0;
  FILE* old = fopen(dir.Str("large.old").c_str(), "rb");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(ZpfCrcOfStream(old), Crc(largeOld));
  (void)fclose(old);  // only read
  pieces("small", smallNew, 64 << 10);
}

// A tampered header asks for far more blocks than newSize holds: NEW gets
// newSize bytes at most, and the final check decides.
TEST(StreamReads, NewNeverGrowsPastNewSize) {
  ZPF_SetCallback(nullptr, 100);
  ZPF_SetPassword("");
  CountedApply apply;
  apply.old.bytes = PatternBytes(1 << 16, 43);
  TestPatch patch;
  for (int k = 0; k < 65536 * 4; ++k) patch.Copy();  // 262,144 blocks, 65,536 bytes of bitmap
  patch.Finish(apply.old.bytes, PatternBytes(1000, 44), 256, 262144);
  apply.patch.bytes = patch.Serialize();

  ASSERT_EQ(apply.Run(), ZPF_OK);  // the blocks are written; NEW's checksum is the caller's to prove
  EXPECT_EQ(apply.newSize, 1000u);
  EXPECT_NE(Crc(apply.New()), patch.header.newCrc);
}

}  // namespace
