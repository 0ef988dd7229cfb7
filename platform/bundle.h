// The resource bundle: the resources of a module, appended to its file.
//
// A module file is any bytes (the executable or a library) followed by one
// bundle. The bundle is found from the end of the file; all numbers are
// unsigned little-endian, all offsets count from the first byte of the
// bundle, so a bundle can follow any stub unchanged:
//
//   data     the resources' bytes, one after another
//   table    count entries of 20 bytes: type u32, identifier u32,
//            offset u32, size u32, check u32 (CRC-32 of the bytes)
//   trailer  32 bytes, the last of the file:
//              magic "MNDRBNDL" (8 bytes)
//              version u32 = 2
//              count u32           number of table entries
//              bundleSize u64      data + table + trailer
//              reserved u32 = 0
//              tableCheck u32      CRC-32 of the table
//
// A reader accepts a bundle only when the magic, version and reserved word
// match, the bundle fits in the file, the table fits in the bundle, its check
// matches and every entry's bytes lie in the data part. Within one type an
// identifier appears once; a writer refuses duplicates and a reader takes the
// first. The bytes of a resource are proved against their entry's check when
// they are handed out (BundleBytesIntact), so a damaged resource is refused
// rather than installed. Everything here works on memory buffers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr char BUNDLE_MAGIC[8] = {'M', 'N', 'D', 'R', 'B', 'N', 'D', 'L'};
constexpr uint32_t BUNDLE_VERSION = 2;
constexpr size_t BUNDLE_TRAILER_SIZE = 32;
constexpr size_t BUNDLE_ENTRY_SIZE = 20;

enum class BundleStatus {
  Ok,
  NoBundle,  // the file ends in no bundle trailer at all
  Damaged,   // a trailer is there, but the bundle is truncated or inconsistent
};

// A checked bundle inside a file image; points into the caller's buffer.
struct BundleView {
  const uint8_t* file;
  size_t fileSize;
  size_t bundleStart;  // first byte of the bundle = size of the stub before it
  const uint8_t* table;
  uint32_t count;
};

struct BundleEntry {
  uint32_t type;
  uint32_t id;
  uint32_t offset;  // from bundleStart
  uint32_t size;
  uint32_t check;  // CRC-32 of the resource's bytes
};

// Checks the bundle at the end of a file image of `size` bytes.
BundleStatus BundleOpen(const uint8_t* file, size_t size, BundleView* view);

// Entry `index` (< view.count) of an opened bundle.
BundleEntry BundleEntryAt(const BundleView& view, uint32_t index);

// The bytes of the resource (type, id): true with *bytes and *size set, false
// when there is none.
bool BundleFind(const BundleView& view, uint32_t type, uint32_t id, const uint8_t** bytes, uint32_t* size,
                uint32_t* check = nullptr);

// True when the bytes match the check their table entry carries.
bool BundleBytesIntact(const uint8_t* bytes, uint32_t size, uint32_t check);

struct BundleResource {
  uint32_t type;
  uint32_t id;
  const uint8_t* bytes;
  size_t size;
};

// Appends a bundle holding the resources to *out. False, with *out as it was,
// for a duplicate (type, id) or a bundle over 4 GiB.
bool BundleBuild(const BundleResource* resources, size_t count, std::vector<uint8_t>* out);

// CRC-32 (reflected, polynomial 0xEDB88320) of a buffer.
uint32_t BundleCrc32(const uint8_t* data, size_t size);
