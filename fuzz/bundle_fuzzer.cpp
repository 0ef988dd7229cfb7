// The resource bundle reader on arbitrary file images: no read outside the
// image, every resource it hands out lies inside the image, and a bundle
// that BundleBuild writes reads back exactly.
//
// Input: one byte of switches, then the file image. The switches repair the
// trailer's magic, version and table check, which random bytes almost never
// get right, so the fuzzer reaches the table and entry checks.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "platform/bundle.h"

namespace {

enum Switch : uint8_t {
  kFixTrailer = 1,
  kFixTableCheck = 2,
  kAlsoBuild = 4,
};

void RepairTrailer(uint8_t switches, std::vector<uint8_t>* image) {
  if (image->size() < BUNDLE_TRAILER_SIZE) return;
  uint8_t* trailer = image->data() + image->size() - BUNDLE_TRAILER_SIZE;
  if (switches & kFixTrailer) {
    memcpy(trailer, BUNDLE_MAGIC, sizeof BUNDLE_MAGIC);
    FuzzStore32(trailer + 8, BUNDLE_VERSION);
    FuzzStore32(trailer + 24, 0);
  }
  if (switches & kFixTableCheck) {
    uint64_t tableBytes = uint64_t(FuzzLoad32(trailer + 12)) * BUNDLE_ENTRY_SIZE;
    size_t before = image->size() - BUNDLE_TRAILER_SIZE;
    if (tableBytes <= before) {
      FuzzStore32(trailer + 28, BundleCrc32(trailer - tableBytes, size_t(tableBytes)));
    }
  }
}

bool Inside(const uint8_t* bytes, uint32_t size, const uint8_t* file, size_t fileSize) {
  return bytes >= file && size_t(bytes - file) <= fileSize && size <= fileSize - size_t(bytes - file);
}

void ReadEverything(const std::vector<uint8_t>& image) {
  BundleView view;
  BundleStatus status = BundleOpen(image.data(), image.size(), &view);
  FUZZ_CHECK(status == BundleStatus::Ok || status == BundleStatus::NoBundle ||
             status == BundleStatus::Damaged);
  if (status != BundleStatus::Ok) return;
  FUZZ_CHECK(view.bundleStart <= image.size());
  for (uint32_t i = 0; i < view.count && i < 4096; ++i) {
    BundleEntry entry = BundleEntryAt(view, i);
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    FUZZ_CHECK(BundleFind(view, entry.type, entry.id, &bytes, &size));
    FUZZ_CHECK(Inside(bytes, size, image.data(), image.size()));
    volatile uint8_t sum = 0;
    for (uint32_t k = 0; k < size; ++k) sum = uint8_t(sum + bytes[k]);
  }
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (BundleFind(view, 256, 1000, &bytes, &size)) FUZZ_CHECK(Inside(bytes, size, image.data(), image.size()));
}

// Cuts the input into resources at each 0xFF byte and checks that the bundle
// built from them, behind a short stub, gives each one back.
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
    const uint8_t* bytes = nullptr;
    uint32_t found = 0;
    FUZZ_CHECK(BundleFind(view, resource.type, resource.id, &bytes, &found));
    FUZZ_CHECK(found == resource.size);
    FUZZ_CHECK(found == 0 || memcmp(bytes, resource.bytes, found) == 0);
  }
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
  return 0;
}

MENDRA_FUZZ_ENTRY(FuzzBundle)
