// The resource bundle reader on arbitrary file images: no read outside the
// image, every resource it hands out lies inside the image, a resource is
// either given back whole and proved or refused, and a bundle that
// BundleBuild writes reads back exactly.
//
// Input: one byte of switches, then the file image. The switches repair the
// trailer's magic, version and checks, which random bytes almost never get
// right, so that the fuzzer reaches the table, the entries and the zstd and
// LZMA2 decoders (the version repaired to 2 with kStoredOnlyVersion,
// otherwise to 4, or to 3, whose patches are sized from their first bytes,
// for an image of odd length) (kFixStoredChecks lets mutated compressed bytes reach
// them). With kAlsoBuild the input is also cut into resources and packed;
// with kDamageCompressed it changes the bytes of a sound compressed
// resource, with kLzma2 one in LZMA2 rather than zstd. (A round trip through
// LZMA2 per run would start its encoder each time, 100 ms: the unit tests do
// that.) kStreams makes the input into a ZPF patch and checks that its
// streams, each stored as the input says, give it back; with
// kDamageCompressed it changes the stored streams of a sound patch instead.
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "platform/bundle.h"
#include "zpf/format.h"
#include "zpf/streams.h"

namespace {

enum Switch : uint8_t {
  kFixTrailer = 1,
  kFixTableCheck = 2,
  kAlsoBuild = 4,
  kStoredOnlyVersion = 8,
  kFixStoredChecks = 16,
  kDamageCompressed = 32,
  kLzma2 = 64,
  kStreams = 128,
};

// Resources claiming more are only opened, not decoded: the decoder's
// window grows with the claimed size (up to 16 MiB), and allocating that on
// every run would slow the search a hundredfold for no new path; the
// round trip below decodes whatever it built.
constexpr uint64_t kMostDecoded = 1 << 16;

uint32_t VersionFor(uint8_t switches, size_t imageSize) {
  if (switches & kStoredOnlyVersion) return BUNDLE_VERSION_STORED_ONLY;
  return imageSize % 2 == 1 ? BUNDLE_VERSION_WITHOUT_NEW_SIZE : BUNDLE_VERSION;
}

// Makes each entry's stored check match its bytes wherever the entry lies
// inside the image, so that decoding starts on any stored bytes.
void FixStoredChecks(std::vector<uint8_t>* image, uint8_t* trailer, size_t entrySize) {
  uint64_t count = FuzzLoad32(trailer + 12);
  uint64_t bundleSize = FuzzLoad32(trailer + 16) | uint64_t(FuzzLoad32(trailer + 20)) << 32;
  size_t before = image->size() - BUNDLE_TRAILER_SIZE;
  if (count * entrySize > before || bundleSize > image->size()) return;
  uint8_t* table = trailer - count * entrySize;
  size_t bundleStart = image->size() - bundleSize;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* entry = table + i * entrySize;
    uint64_t offset = FuzzLoad32(entry + 8);
    uint64_t stored = FuzzLoad32(entry + 12);
    if (bundleStart + offset + stored > size_t(table - image->data())) continue;
    FuzzStore32(entry + 16, BundleCrc32(image->data() + bundleStart + offset, size_t(stored)));
  }
}

void RepairTrailer(uint8_t switches, std::vector<uint8_t>* image) {
  if (image->size() < BUNDLE_TRAILER_SIZE) return;
  uint8_t* trailer = image->data() + image->size() - BUNDLE_TRAILER_SIZE;
  // Left unrepaired, the trailer's own version says how long entries are.
  const uint32_t version =
      (switches & kFixTrailer) ? VersionFor(switches, image->size()) : FuzzLoad32(trailer + 8);
  size_t entrySize = BundleEntrySize(version);
  if (switches & kFixTrailer) {
    memcpy(trailer, BUNDLE_MAGIC, sizeof BUNDLE_MAGIC);
    FuzzStore32(trailer + 8, version);
    FuzzStore32(trailer + 24, 0);
  }
  if (switches & kFixStoredChecks) FixStoredChecks(image, trailer, entrySize);
  if (switches & kFixTableCheck) {
    uint64_t tableBytes = uint64_t(FuzzLoad32(trailer + 12)) * entrySize;
    size_t before = image->size() - BUNDLE_TRAILER_SIZE;
    if (tableBytes <= before) {
      FuzzStore32(trailer + 28, BundleCrc32(trailer - tableBytes, size_t(tableBytes)));
    }
  }
}

bool Inside(const uint8_t* bytes, uint32_t size, const uint8_t* file, size_t fileSize) {
  return bytes >= file && size_t(bytes - file) <= fileSize && size <= fileSize - size_t(bytes - file);
}

// Decodes a resource piece by piece: it either ends proved at exactly its
// size and check, or fails; it never gives more than its size. True when
// proved, with its first ZPF_HEADER_SIZE bytes (or fewer) in *head.
bool DecodeOne(const BundleView& view, const BundleEntry& entry, std::vector<uint8_t>* head) {
  BundleDecoder decoder;
  head->clear();
  if (entry.size > kMostDecoded || !BundleDecodeStart(&decoder, view, entry)) return false;
  uint8_t piece[4096];
  uint64_t given = 0;
  uint32_t crc = 0;
  for (;;) {
    size_t got = 0;
    if (!BundleDecodeRead(&decoder, piece, sizeof piece, &got)) return false;
    FUZZ_CHECK(got <= sizeof piece);
    given += got;
    FUZZ_CHECK(given <= entry.size);
    crc = BundleCrc32(piece, got, crc);
    head->insert(head->end(), piece, piece + std::min(got, ZPF_HEADER_SIZE - head->size()));
    if (got == 0) break;
  }
  FUZZ_CHECK(given == entry.size && crc == entry.check);
  return true;
}

// A patch's newSize for sizing: the table's where it carries one, without
// decoding anything; otherwise the one in the bytes the head decodes to,
// which for a proved resource are its own first bytes.
void SizeOne(const BundleView& view, const BundleEntry& entry, bool proved,
             const std::vector<uint8_t>& head) {
  uint32_t newSize = 0;
  if (view.version == BUNDLE_VERSION) {
    FUZZ_CHECK(BundlePatchNewSize(view, entry, &newSize) && newSize == entry.newSize);
    return;
  }
  if (entry.size > kMostDecoded) return;  // the head's window, like the decoder's, grows with the size
  const bool sized = BundlePatchNewSize(view, entry, &newSize);
  if (!proved) return;
  FUZZ_CHECK(sized == (head.size() == ZPF_HEADER_SIZE));
  if (sized) FUZZ_CHECK(newSize == FuzzLoad32(head.data() + 0x2B));
}

void ReadEverything(const std::vector<uint8_t>& image) {
  BundleView view;
  BundleStatus status = BundleOpen(image.data(), image.size(), &view);
  FUZZ_CHECK(status == BundleStatus::Ok || status == BundleStatus::NoBundle ||
             status == BundleStatus::Damaged);
  if (status != BundleStatus::Ok) return;
  FUZZ_CHECK(view.bundleStart <= image.size());
  for (uint32_t i = 0; i < view.count && i < 256; ++i) {
    BundleEntry entry = BundleEntryAt(view, i);
    BundleEntry found;
    FUZZ_CHECK(BundleFind(view, entry.type, entry.id, &found));
    FUZZ_CHECK(Inside(BundleStoredBytes(view, found), found.storedSize, image.data(), image.size()));
    std::vector<uint8_t> head;
    const bool proved = DecodeOne(view, found, &head);
    SizeOne(view, found, proved, head);
  }
}

// Cuts the input into resources at each 0xFF byte, packs them behind a
// short stub and checks that each one comes back.
void BuildAndReread(const uint8_t* data, size_t size) {
  std::vector<BundleResource> resources;
  size_t start = 0;
  for (size_t i = 0; i <= size && resources.size() < 64; ++i) {
    if (i == size || data[i] == 0xFF) {
      resources.push_back({256, uint32_t(1000 + resources.size()), data + start, i - start});
      start = i + 1;
    }
  }
  std::vector<uint8_t> file = {'S', 'T', 'U', 'B'};
  FUZZ_CHECK(BundleBuild(resources.data(), resources.size(), &file));
  BundleView view;
  FUZZ_CHECK(BundleOpen(file.data(), file.size(), &view) == BundleStatus::Ok);
  FUZZ_CHECK(view.bundleStart == 4 && view.count == resources.size());
  for (const BundleResource& resource : resources) {
    BundleEntry entry;
    FUZZ_CHECK(BundleFind(view, resource.type, resource.id, &entry));
    std::vector<uint8_t> bytes;
    FUZZ_CHECK(BundleDecodeAll(view, entry, &bytes));
    FUZZ_CHECK(bytes.size() == resource.size);
    FUZZ_CHECK(resource.size == 0 || memcmp(bytes.data(), resource.bytes, resource.size) == 0);
    const bool patch = resource.size >= ZPF_HEADER_SIZE && memcmp(resource.bytes, "ZPF", 4) == 0;
    FUZZ_CHECK(entry.newSize == (patch ? FuzzLoad32(resource.bytes + 0x2B) : 0));
  }
}

// A bundle of one text compressed by `method`, built once: starting an
// encoder at its strongest costs 10 ms (zstd) to 100 ms (LZMA2), a hundred
// times a whole run.
const std::vector<uint8_t>& CompressedBundle(BundleMethod method, std::vector<uint8_t>* text) {
  static std::vector<uint8_t> original;
  static std::vector<uint8_t> files[BUNDLE_METHOD_COUNT];
  std::vector<uint8_t>& file = files[uint32_t(method)];
  if (original.empty()) {
    for (int line = 0; original.size() < 6000; ++line) {
      const char* words[] = {"copy ", "jump ", "say ", "block "};
      for (const char* c = words[line % 4]; *c != '\0'; ++c) original.push_back(uint8_t(*c));
      original.push_back(uint8_t('0' + line % 10));
      original.push_back('\n');
    }
  }
  if (file.empty()) {
    const BundleResource resource = {256, 1000, original.data(), original.size(), method};
    std::vector<uint8_t> stored;
    FUZZ_CHECK(BundleEncode(method, resource.bytes, resource.size, &stored));
    BundleEntry entry = {resource.type,
                         resource.id,
                         0,
                         uint32_t(stored.size()),
                         BundleCrc32(stored.data(), stored.size()),
                         method,
                         uint32_t(resource.size),
                         BundleCrc32(resource.bytes, resource.size)};
    std::vector<uint8_t> tail;
    FUZZ_CHECK(BundleTail(&entry, 1, &tail));
    file = {'S', 'T', 'U', 'B'};
    file.insert(file.end(), stored.begin(), stored.end());
    file.insert(file.end(), tail.begin(), tail.end());
  }
  *text = original;
  return file;
}

// Changes the compressed bytes by the input, in pairs (where, xor), keeps
// the stored check right, and checks that the text comes back exactly or
// not at all.
void DamageCompressed(const uint8_t* data, size_t size, BundleMethod method) {
  std::vector<uint8_t> text;
  std::vector<uint8_t> file = CompressedBundle(method, &text);
  size_t stored = file.size() - 4 - BUNDLE_ENTRY_SIZE - BUNDLE_TRAILER_SIZE;
  for (size_t i = 0; i + 2 < size && i < 48; i += 3) {
    size_t at = 4 + (size_t(data[i]) << 8 | data[i + 1]) % stored;
    file[at] ^= data[i + 2];
  }
  RepairTrailer(kFixStoredChecks | kFixTableCheck, &file);
  BundleView view;
  FUZZ_CHECK(BundleOpen(file.data(), file.size(), &view) == BundleStatus::Ok);
  BundleEntry entry = BundleEntryAt(view, 0);
  FUZZ_CHECK(entry.method == method);
  std::vector<uint8_t> bytes;
  if (BundleDecodeAll(view, entry, &bytes)) FUZZ_CHECK(bytes == text);
}

// A ZPF patch made of the input: block size, block count and bitmap
// length from its first five bytes, then the bitmap and the data area.
// Often one whose blocks want more bits or bytes than it has, which the
// split must refuse.
std::vector<uint8_t> PatchOf(const uint8_t* data, size_t size) {
  if (size < 5) return {};
  const uint8_t* rest = data + 5;
  size_t restSize = size - 5;
  ZPF_HEADER header = {};
  memcpy(header.magic, "ZPF", 4);
  memcpy(header.version, "1.50", 5);
  header.blockSize = uint16_t(data[0] + (data[0] == 255 ? 1 : 0));
  header.controlLength = uint32_t((data[3] | data[4] << 8) % (restSize + 1));
  header.blockCount = uint32_t(data[1] | data[2] << 8) % (header.controlLength * 4 + 1);
  header.newSize = 0x7FFFFFFF;
  header.dataOffset = uint32_t(ZPF_HEADER_SIZE + header.controlLength);
  std::vector<uint8_t> patch(ZPF_HEADER_SIZE);
  ZpfEncodeHeader(header, patch.data());
  patch.insert(patch.end(), rest, rest + restSize);
  return patch;
}

// A module of one resource with the given stored bytes and method, every
// check of the table right; its newSize 0 in a version 4 table.
std::vector<uint8_t> ModuleOf(const std::vector<uint8_t>& stored, BundleMethod method,
                              const std::vector<uint8_t>& resource, uint32_t version = BUNDLE_VERSION) {
  const size_t entrySize = BundleEntrySize(version);
  std::vector<uint8_t> module(4 + stored.size() + entrySize + BUNDLE_TRAILER_SIZE);
  memcpy(module.data(), "STUB", 4);
  if (!stored.empty()) memcpy(module.data() + 4, stored.data(), stored.size());
  const size_t table = 4 + stored.size();
  const uint32_t fields[] = {256,
                             1000,
                             0,
                             uint32_t(stored.size()),
                             BundleCrc32(stored.data(), stored.size()),
                             uint32_t(method),
                             uint32_t(resource.size()),
                             BundleCrc32(resource.data(), resource.size())};
  for (size_t i = 0; i < 8; ++i) FuzzStore32(module.data() + table + 4 * i, fields[i]);
  uint8_t* trailer = module.data() + table + entrySize;
  memcpy(trailer, BUNDLE_MAGIC, sizeof BUNDLE_MAGIC);
  FuzzStore32(trailer + 8, version);
  FuzzStore32(trailer + 12, 1);
  FuzzStore32(trailer + 16, uint32_t(module.size() - 4));
  FuzzStore32(trailer + 20, 0);
  FuzzStore32(trailer + 24, 0);
  FuzzStore32(trailer + 28, BundleCrc32(module.data() + table, entrySize));
  return module;
}

// The resource of a one-resource module, decoded; false when refused.
bool DecodeModule(const std::vector<uint8_t>& module, std::vector<uint8_t>* bytes) {
  BundleView view;
  FUZZ_CHECK(BundleOpen(module.data(), module.size(), &view) == BundleStatus::Ok);
  return BundleDecodeAll(view, BundleEntryAt(view, 0), bytes);
}

// One stream at its codec's fastest (the writer's strongest would cost a
// hundred times the rest of a run), with the reader's window.
std::vector<uint8_t> FastStream(const std::vector<uint8_t>& bytes, BundleMethod method) {
  if (method == BundleMethod::Stored || bytes.empty()) return bytes;
  const int windowLog = BundleStreamWindowLog(bytes.size());
  std::vector<uint8_t> out(bytes.size() + bytes.size() / 1024 + 1024);
  size_t written = 0;
  if (method == BundleMethod::Zstd) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    FUZZ_CHECK(context != nullptr);
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    written = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
    ZSTD_freeCCtx(context);
    FUZZ_CHECK(!ZSTD_isError(written));
  } else {
    lzma_options_lzma options;
    FUZZ_CHECK(!lzma_lzma_preset(&options, 0));
    options.dict_size = 4096;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    FUZZ_CHECK(lzma_raw_buffer_encode(filters, nullptr, bytes.data(), bytes.size(), out.data(), &written,
                                      out.size()) == LZMA_OK);
  }
  out.resize(written);
  return out;
}

// The stored form of streams, stream i by methods[i].
std::vector<uint8_t> FastForm(const std::vector<uint8_t> streams[ZPF_STREAM_COUNT],
                              const BundleMethod methods[ZPF_STREAM_COUNT]) {
  std::vector<uint8_t> form(BUNDLE_STREAMS_HEADER_SIZE);
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i) {
    const std::vector<uint8_t> stored = FastStream(streams[i], methods[i]);
    FuzzStore32(form.data() + 4 * i, uint32_t(streams[i].size()));
    FuzzStore32(form.data() + 4 * (ZPF_STREAM_COUNT + i), uint32_t(stored.size()));
    form[8 * ZPF_STREAM_COUNT + size_t(i)] = uint8_t(methods[i]);
    form.insert(form.end(), stored.begin(), stored.end());
  }
  return form;
}

// A patch that splits comes back from its streams exactly. The input's
// first byte says how each stream is stored: its low four bits, zstd or as
// it is for each of the first four (the last two as they are); its high
// four, if under 6, the one stream in LZMA2, whose encoder clears its
// tables at every start (a quarter of a millisecond).
void StreamsRoundTrip(const uint8_t* data, size_t size) {
  if (size < 1) return;
  std::vector<uint8_t> patch = PatchOf(data + 1, size - 1);
  std::vector<uint8_t> streams[ZPF_STREAM_COUNT];
  if (patch.empty() || !ZpfSplitStreams(patch.data(), patch.size(), streams)) return;
  BundleMethod methods[ZPF_STREAM_COUNT] = {};
  for (int i = 0; i < 4; ++i) methods[i] = (data[0] >> i & 1) ? BundleMethod::Zstd : BundleMethod::Stored;
  if (data[0] >> 4 < ZPF_STREAM_COUNT) methods[data[0] >> 4] = BundleMethod::Lzma2;
  std::vector<uint8_t> bytes;
  FUZZ_CHECK(DecodeModule(ModuleOf(FastForm(streams, methods), BundleMethod::ZpfStreams, patch), &bytes));
  FUZZ_CHECK(bytes == patch);
  // Sized from the head stream alone where the table does not carry it.
  const std::vector<uint8_t> earlier =
      ModuleOf(FastForm(streams, methods), BundleMethod::ZpfStreams, patch, BUNDLE_VERSION_WITHOUT_NEW_SIZE);
  BundleView view;
  FUZZ_CHECK(BundleOpen(earlier.data(), earlier.size(), &view) == BundleStatus::Ok);
  uint32_t newSize = 0;
  FUZZ_CHECK(BundlePatchNewSize(view, BundleEntryAt(view, 0), &newSize) &&
             newSize == FuzzLoad32(patch.data() + 0x2B));
}

// A sound patch's stored streams, made once: 400 blocks of 8 bytes, each
// kind in turn, and the data they take; streams in each of the methods.
const std::vector<uint8_t>& StreamsForm(std::vector<uint8_t>* patch) {
  static std::vector<uint8_t> original;
  static std::vector<uint8_t> form;
  if (form.empty()) {
    std::vector<uint8_t> bitmap;
    uint64_t bitCount = 0;
    auto put = [&](uint32_t value, int count) {
      for (int i = 0; i < count; ++i, ++bitCount) {
        if (bitCount % 8 == 0) bitmap.push_back(0);
        bitmap.back() = uint8_t(bitmap.back() | ((value >> i) & 1) << (bitCount % 8));
      }
    };
    size_t dataBytes = 0;
    const int codes[] = {0, 1, 0, 3, 2, 1, 1};
    for (int block = 0; block < 400; ++block) {
      int code = codes[block % 7];
      put(uint32_t(code >> 1), 1);
      put(uint32_t(code & 1), 1);
      if (code == 2) put(uint32_t(block * 97), 24);
      if (code == 1) put(0xF5u ^ uint32_t(block), 8);
      if (code == 1) dataBytes += 8 - size_t(__builtin_popcount((0xF5u ^ uint32_t(block)) & 0xFF));
      if (code == 3) dataBytes += 8;
    }
    std::vector<uint8_t> input = {8, 400 & 0xFF, 400 >> 8, uint8_t(bitmap.size()),
                                  uint8_t(bitmap.size() >> 8)};
    input.insert(input.end(), bitmap.begin(), bitmap.end());
    for (size_t i = 0; i < dataBytes + 5; ++i) input.push_back(uint8_t(i * 7 % 11));
    original = PatchOf(input.data(), input.size());
    std::vector<uint8_t> streams[ZPF_STREAM_COUNT];
    FUZZ_CHECK(ZpfSplitStreams(original.data(), original.size(), streams));
    const BundleMethod methods[ZPF_STREAM_COUNT] = {BundleMethod::Stored, BundleMethod::Lzma2,
                                                    BundleMethod::Zstd,   BundleMethod::Lzma2,
                                                    BundleMethod::Zstd,   BundleMethod::Lzma2};
    form = FastForm(streams, methods);
  }
  *patch = original;
  return form;
}

// Changes the stored streams by the input, in pairs (where, xor): the patch
// comes back exactly or not at all.
void DamageStreams(const uint8_t* data, size_t size) {
  std::vector<uint8_t> patch;
  std::vector<uint8_t> form = StreamsForm(&patch);
  for (size_t i = 0; i + 2 < size && i < 48; i += 3)
    form[(size_t(data[i]) << 8 | data[i + 1]) % form.size()] ^= data[i + 2];
  std::vector<uint8_t> bytes;
  if (DecodeModule(ModuleOf(form, BundleMethod::ZpfStreams, patch), &bytes)) FUZZ_CHECK(bytes == patch);
}

}  // namespace

int FuzzBundle(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  uint8_t switches = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  RepairTrailer(switches, &image);
  // The vector holds exactly the image, so any read past it meets a redzone.
  ReadEverything(image);
  if (switches & kAlsoBuild) BuildAndReread(data + 1, size - 1);
  if (switches & kStreams) {
    if (switches & kDamageCompressed) {
      DamageStreams(data + 1, size - 1);
    } else {
      StreamsRoundTrip(data + 1, size - 1);
    }
  } else if (switches & kDamageCompressed) {
    DamageCompressed(data + 1, size - 1, (switches & kLzma2) ? BundleMethod::Lzma2 : BundleMethod::Zstd);
  }
  return 0;
}

MENDRA_FUZZ_ENTRY(FuzzBundle)
