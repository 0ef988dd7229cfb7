// The resource bundle reader on arbitrary file images: no read outside the
// image, every resource it hands out lies inside the image, a resource is
// either given back whole and proved or refused, and a bundle that
// BundleBuild writes reads back exactly.
//
// Input: one byte of switches, then the file image. The switches repair the
// trailer's magic, version and checks, which random bytes almost never get
// right, so that the fuzzer reaches the table, the entries and the zstd and
// LZMA2 decoders (kFixStoredChecks lets mutated compressed bytes reach
// them). With kAlsoBuild the input is also cut into resources and packed;
// with kDamageCompressed it changes the bytes of a sound compressed
// resource, with kLzma2 one in LZMA2 rather than zstd. (A round trip through
// LZMA2 per run would start its encoder each time, 100 ms: the unit tests do
// that.)
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "platform/bundle.h"

namespace {

enum Switch : uint8_t {
  kFixTrailer = 1,
  kFixTableCheck = 2,
  kAlsoBuild = 4,
  kStoredOnlyVersion = 8,
  kFixStoredChecks = 16,
  kDamageCompressed = 32,
  kLzma2 = 64,
};

// Resources claiming more are only opened, not decoded: the decoder's
// window grows with the claimed size (up to 16 MiB), and allocating that on
// every run would slow the search a hundredfold for no new path; the
// round trip below decodes whatever it built.
constexpr uint64_t kMostDecoded = 1 << 16;

size_t EntrySizeFor(uint8_t switches) {
  return (switches & kStoredOnlyVersion) ? BUNDLE_ENTRY_SIZE_STORED_ONLY : BUNDLE_ENTRY_SIZE;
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
  size_t entrySize = EntrySizeFor(switches);
  if (switches & kFixTrailer) {
    memcpy(trailer, BUNDLE_MAGIC, sizeof BUNDLE_MAGIC);
    FuzzStore32(trailer + 8, (switches & kStoredOnlyVersion) ? BUNDLE_VERSION_STORED_ONLY : BUNDLE_VERSION);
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
// size and check, or fails; it never gives more than its size.
void DecodeOne(const BundleView& view, const BundleEntry& entry) {
  BundleDecoder decoder;
  if (entry.size > kMostDecoded || !BundleDecodeStart(&decoder, view, entry)) return;
  uint8_t piece[4096];
  uint64_t given = 0;
  uint32_t crc = 0;
  for (;;) {
    size_t got = 0;
    if (!BundleDecodeRead(&decoder, piece, sizeof piece, &got)) return;
    FUZZ_CHECK(got <= sizeof piece);
    given += got;
    FUZZ_CHECK(given <= entry.size);
    crc = BundleCrc32(piece, got, crc);
    if (got == 0) break;
  }
  FUZZ_CHECK(given == entry.size && crc == entry.check);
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
    DecodeOne(view, found);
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

}  // namespace

int FuzzBundle(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  uint8_t switches = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  RepairTrailer(switches, &image);
  // The vector holds exactly the image, so any read past it meets a redzone.
  ReadEverything(image);
  if (switches & kAlsoBuild) BuildAndReread(data + 1, size - 1);
  if (switches & kDamageCompressed) {
    DamageCompressed(data + 1, size - 1, (switches & kLzma2) ? BundleMethod::Lzma2 : BundleMethod::Zstd);
  }
  return 0;
}

MENDRA_FUZZ_ENTRY(FuzzBundle)
