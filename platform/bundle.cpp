// Reading the resource bundle's table (format in bundle.h).
#include "platform/bundle.h"

#include <algorithm>
#include <cstring>

#include "zpf/crc32.h"

namespace {

// Little-endian: the bytes 01 02 00 00 give 0x0201, that is 513.
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Read64(const uint8_t* p) {
  return static_cast<uint64_t>(Read32(p)) | static_cast<uint64_t>(Read32(p + 4)) << 32;
}

}  // namespace

uint32_t BundleCrc32(const uint8_t* data, size_t size, uint32_t crc) { return CrcOfBuffer(data, size, crc); }

// Checks run in an order where each one bounds the next. The magic and version come first, then
// bundleSize against the file so the subtractions cannot wrap, then the table size against the
// bundle, then the table's CRC, and only then each entry. *view is filled in before the entry loop
// so BundleEntryAt can read through it, so it is already written when an entry later proves
// Damaged.
BundleStatus BundleOpen(const uint8_t* file, size_t size, BundleView* view) {
  if (file == nullptr || size < BUNDLE_TRAILER_SIZE) return BundleStatus::NoBundle;
  const uint8_t* trailer = file + size - BUNDLE_TRAILER_SIZE;
  if (std::memcmp(trailer, BUNDLE_MAGIC, sizeof BUNDLE_MAGIC) != 0) return BundleStatus::NoBundle;
  // Fields sit at the offsets the trailer layout gives, just after the 8-byte magic.
  uint32_t version = Read32(trailer + 8);
  uint32_t count = Read32(trailer + 12);
  uint64_t bundleSize = Read64(trailer + 16);
  uint32_t reserved = Read32(trailer + 24);
  uint32_t tableCheck = Read32(trailer + 28);
  if ((version != BUNDLE_VERSION && version != BUNDLE_VERSION_WITHOUT_NEW_SIZE &&
       version != BUNDLE_VERSION_STORED_ONLY) ||
      reserved != 0) {
    return BundleStatus::Damaged;
  }
  if (bundleSize > size || bundleSize < BUNDLE_TRAILER_SIZE) return BundleStatus::Damaged;
  // Worked out in 64 bits, so a count near 2^32 times 36 bytes cannot wrap.
  uint64_t tableSize = static_cast<uint64_t>(count) * BundleEntrySize(version);
  if (tableSize > bundleSize - BUNDLE_TRAILER_SIZE) return BundleStatus::Damaged;
  uint64_t dataSize = bundleSize - BUNDLE_TRAILER_SIZE - tableSize;

  // The cast cannot lose bytes here: bundleSize was already shown to be no larger than size.
  size_t bundleStart = size - static_cast<size_t>(bundleSize);
  const uint8_t* table = file + bundleStart + dataSize;
  // Entries are read only after the whole table matches its check.
  if (BundleCrc32(table, static_cast<size_t>(tableSize)) != tableCheck) return BundleStatus::Damaged;
  *view = {file, size, bundleStart, table, count, version};
  for (uint32_t i = 0; i < count; ++i) {
    BundleEntry entry = BundleEntryAt(*view, i);
    // Summed in 64 bits so that an offset near 2^32 cannot wrap past dataSize.
    if (static_cast<uint64_t>(entry.offset) + entry.storedSize > dataSize) return BundleStatus::Damaged;
    if (static_cast<uint32_t>(entry.method) >= BUNDLE_METHOD_COUNT) return BundleStatus::Damaged;
    // A resource stored as it is has one size and one check.
    if (entry.method == BundleMethod::Stored &&
        (entry.size != entry.storedSize || entry.check != entry.storedCheck)) {
      return BundleStatus::Damaged;
    }
  }
  return BundleStatus::Ok;
}

// Index is not checked against count; the caller keeps it below view.count.
BundleEntry BundleEntryAt(const BundleView& view, uint32_t index) {
  const uint8_t* entry = view.table + static_cast<size_t>(index) * BundleEntrySize(view.version);
  BundleEntry result = {Read32(entry),
                        Read32(entry + 4),
                        Read32(entry + 8),
                        Read32(entry + 12),
                        Read32(entry + 16),
                        BundleMethod::Stored,
                        0,
                        0};
  // Version 2 entries have no method or size fields. The resource is then its stored bytes, so
  // size and check copy the stored ones. A version 3 entry leaves newSize at 0.
  if (view.version == BUNDLE_VERSION_STORED_ONLY) {
    result.size = result.storedSize;
    result.check = result.storedCheck;
  } else {
    result.method = static_cast<BundleMethod>(Read32(entry + 20));
    result.size = Read32(entry + 24);
    result.check = Read32(entry + 28);
    if (view.version == BUNDLE_VERSION) result.newSize = Read32(entry + 32);
  }
  return result;
}

// Linear scan; with a duplicate (type, id), the first entry wins.
bool BundleFind(const BundleView& view, uint32_t type, uint32_t id, BundleEntry* entry) {
  for (uint32_t i = 0; i < view.count; ++i) {
    BundleEntry candidate = BundleEntryAt(view, i);
    if (candidate.type != type || candidate.id != id) continue;
    *entry = candidate;
    return true;
  }
  return false;
}

const uint8_t* BundleStoredBytes(const BundleView& view, const BundleEntry& entry) {
  return view.file + view.bundleStart + entry.offset;
}

// Doubles from 1 KiB until the window covers size, capped at 2^24. For example, 3000 bytes passes
// 1024 and 2048 and stops at 4096, log 12; 100 bytes stays at 10.
int BundleWindowLog(uint64_t size) {
  int log = 10;  // zstd's smallest
  while ((uint64_t{1} << log) < size && log < 24) ++log;
  return log;
}

uint32_t BundleLzma2Dictionary(uint64_t size) {
  // Small resources get 4096, because 2^10 and 2^11 fall below LZMA2's least.
  return std::max(uint32_t{1} << BundleWindowLog(size), 4096u);
}
