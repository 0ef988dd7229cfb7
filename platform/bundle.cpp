// Reading and writing the resource bundle (format in bundle.h).
#include "platform/bundle.h"

#include <cstring>
#include <set>
#include <utility>

namespace {

uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Read64(const uint8_t* p) {
  return static_cast<uint64_t>(Read32(p)) | static_cast<uint64_t>(Read32(p + 4)) << 32;
}

void Put32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Put64(std::vector<uint8_t>* out, uint64_t value) {
  Put32(out, static_cast<uint32_t>(value));
  Put32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace

uint32_t BundleCrc32(const uint8_t* data, size_t size) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

BundleStatus BundleOpen(const uint8_t* file, size_t size, BundleView* view) {
  if (file == nullptr || size < BUNDLE_TRAILER_SIZE) return BundleStatus::NoBundle;
  const uint8_t* trailer = file + size - BUNDLE_TRAILER_SIZE;
  if (std::memcmp(trailer, BUNDLE_MAGIC, sizeof BUNDLE_MAGIC) != 0) return BundleStatus::NoBundle;
  uint32_t version = Read32(trailer + 8);
  uint32_t count = Read32(trailer + 12);
  uint64_t bundleSize = Read64(trailer + 16);
  uint32_t reserved = Read32(trailer + 24);
  uint32_t tableCheck = Read32(trailer + 28);
  if (version != BUNDLE_VERSION || reserved != 0) return BundleStatus::Damaged;
  if (bundleSize > size || bundleSize < BUNDLE_TRAILER_SIZE) return BundleStatus::Damaged;
  uint64_t tableSize = static_cast<uint64_t>(count) * BUNDLE_ENTRY_SIZE;
  if (tableSize > bundleSize - BUNDLE_TRAILER_SIZE) return BundleStatus::Damaged;
  uint64_t dataSize = bundleSize - BUNDLE_TRAILER_SIZE - tableSize;

  size_t bundleStart = size - static_cast<size_t>(bundleSize);
  const uint8_t* table = file + bundleStart + dataSize;
  if (BundleCrc32(table, static_cast<size_t>(tableSize)) != tableCheck) return BundleStatus::Damaged;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = table + static_cast<size_t>(i) * BUNDLE_ENTRY_SIZE;
    uint64_t end = static_cast<uint64_t>(Read32(entry + 8)) + Read32(entry + 12);
    if (end > dataSize) return BundleStatus::Damaged;
  }
  *view = {file, size, bundleStart, table, count};
  return BundleStatus::Ok;
}

BundleEntry BundleEntryAt(const BundleView& view, uint32_t index) {
  const uint8_t* entry = view.table + static_cast<size_t>(index) * BUNDLE_ENTRY_SIZE;
  return {Read32(entry), Read32(entry + 4), Read32(entry + 8), Read32(entry + 12), Read32(entry + 16)};
}

bool BundleFind(const BundleView& view, uint32_t type, uint32_t id, const uint8_t** bytes, uint32_t* size,
                uint32_t* check) {
  for (uint32_t i = 0; i < view.count; ++i) {
    BundleEntry entry = BundleEntryAt(view, i);
    if (entry.type != type || entry.id != id) continue;
    *bytes = view.file + view.bundleStart + entry.offset;
    *size = entry.size;
    if (check != nullptr) *check = entry.check;
    return true;
  }
  return false;
}

bool BundleBytesIntact(const uint8_t* bytes, uint32_t size, uint32_t check) {
  return BundleCrc32(bytes, size) == check;
}

bool BundleBuild(const BundleResource* resources, size_t count, std::vector<uint8_t>* out) {
  std::set<std::pair<uint32_t, uint32_t>> seen;
  uint64_t dataSize = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!seen.insert({resources[i].type, resources[i].id}).second) return false;
    dataSize += resources[i].size;
  }
  uint64_t bundleSize = dataSize + count * BUNDLE_ENTRY_SIZE + BUNDLE_TRAILER_SIZE;
  // Offsets are 32 bits wide.
  if (dataSize > 0xFFFFFFFFull || count > 0xFFFFFFFFull) return false;

  std::vector<uint8_t> bundle;
  bundle.reserve(static_cast<size_t>(bundleSize));
  for (size_t i = 0; i < count; ++i) {
    if (resources[i].size > 0) {
      bundle.insert(bundle.end(), resources[i].bytes, resources[i].bytes + resources[i].size);
    }
  }
  uint32_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    Put32(&bundle, resources[i].type);
    Put32(&bundle, resources[i].id);
    Put32(&bundle, offset);
    Put32(&bundle, static_cast<uint32_t>(resources[i].size));
    Put32(&bundle, resources[i].size > 0 ? BundleCrc32(resources[i].bytes, resources[i].size) : 0);
    offset += static_cast<uint32_t>(resources[i].size);
  }
  uint32_t tableCheck = BundleCrc32(bundle.data() + dataSize, count * BUNDLE_ENTRY_SIZE);
  bundle.insert(bundle.end(), BUNDLE_MAGIC, BUNDLE_MAGIC + sizeof BUNDLE_MAGIC);
  Put32(&bundle, BUNDLE_VERSION);
  Put32(&bundle, static_cast<uint32_t>(count));
  Put64(&bundle, bundleSize);
  Put32(&bundle, 0);
  Put32(&bundle, tableCheck);
  out->insert(out->end(), bundle.begin(), bundle.end());
  return true;
}
