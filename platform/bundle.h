// The resource bundle: the resources of a module, appended to its file.
//
// A module file is any bytes (the executable or a library) followed by one
// bundle. The bundle is found from the end of the file; all numbers are
// unsigned little-endian, all offsets count from the first byte of the
// bundle, so a bundle can follow any stub unchanged:
//
//   data     the resources' stored bytes, one after another
//   table    count entries of 36 bytes:
//              type u32, identifier u32,
//              offset u32, storedSize u32, storedCheck u32  (CRC-32 of the stored bytes)
//              method u32  how the bytes are stored (BundleMethod); a
//                          resource of each method may sit in one bundle
//              size u32, check u32  the resource's own bytes and their CRC-32
//              newSize u32  for a resource that begins with a ZPF header,
//                          that header's newSize, otherwise 0: what the
//                          file a patch makes will take, known without
//                          decoding the patch (BundlePatchNewSize)
//   trailer  32 bytes, the last of the file:
//              magic "MNDRBNDL" (8 bytes)
//              version u32 = 4
//              count u32           number of table entries
//              bundleSize u64      data + table + trailer
//              reserved u32 = 0
//              tableCheck u32      CRC-32 of the table
//
// A patch stored as ZPF streams (BundleMethod::ZpfStreams, see
// zpf/streams.h) is:
//
//   rawSize u32 x 6     each stream's length: head, codes, jumps, flags,
//                       substitutes, literals
//   storedSize u32 x 6  each stream's stored length
//   method u8 x 6       each stream's BundleMethod: Stored, Zstd or Lzma2,
//                       its window or dictionary by its own length
//                       (BundleStreamWindowLog); then 2 zero bytes
//   the six streams' stored bytes, one after another
//
// The patch comes out front to back, the codes and flags read twice (for
// the bitmap, then for the data area), in memory that grows with none of
// the lengths beyond the streams' windows.
//
// Version 3 differs only in its table: entries of 32 bytes, without
// newSize. Version 2 has entries of 20 bytes (type, identifier, offset,
// size, check), every resource stored as it is. Both are still read, as
// the same thing as a version 4 table of such entries; a patch's newSize
// then comes from its first bytes.
//
// A reader accepts a bundle only when the magic, version and reserved word
// match, the bundle fits in the file, the table fits in the bundle, its check
// matches, every entry's stored bytes lie in the data part and its method is
// known. Within one type an identifier appears once; a writer refuses
// duplicates and a reader takes the first. A resource is proved twice as it
// is read (BundleDecoder): its stored bytes against storedCheck before
// anything is decoded, and the decoded bytes against size and check at their
// end, so a damaged resource is refused rather than installed. Everything
// here works on memory buffers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

constexpr char BUNDLE_MAGIC[8] = {'M', 'N', 'D', 'R', 'B', 'N', 'D', 'L'};
constexpr uint32_t BUNDLE_VERSION = 4;
constexpr uint32_t BUNDLE_VERSION_WITHOUT_NEW_SIZE = 3;
constexpr uint32_t BUNDLE_VERSION_STORED_ONLY = 2;
constexpr size_t BUNDLE_TRAILER_SIZE = 32;
constexpr size_t BUNDLE_ENTRY_SIZE = 36;
constexpr size_t BUNDLE_ENTRY_SIZE_WITHOUT_NEW_SIZE = 32;
constexpr size_t BUNDLE_ENTRY_SIZE_STORED_ONLY = 20;

// The bytes of one table entry in a bundle of `version`.
constexpr size_t BundleEntrySize(uint32_t version) {
  switch (version) {
    case BUNDLE_VERSION_STORED_ONLY:
      return BUNDLE_ENTRY_SIZE_STORED_ONLY;
    case BUNDLE_VERSION_WITHOUT_NEW_SIZE:
      return BUNDLE_ENTRY_SIZE_WITHOUT_NEW_SIZE;
    default:
      return BUNDLE_ENTRY_SIZE;
  }
}

// How a resource's bytes are stored.
enum class BundleMethod : uint32_t {
  Stored = 0,      // as they are
  Zstd = 1,        // one zstd frame, its window at most BundleWindowLog
  Lzma2 = 2,       // one raw LZMA2 stream (no container), its dictionary BundleLzma2Dictionary
  ZpfStreams = 3,  // a ZPF patch as six streams, each stored on its own
};
constexpr uint32_t BUNDLE_METHOD_COUNT = 4;
constexpr size_t BUNDLE_STREAMS_HEADER_SIZE = 56;

// LZMA2 stores patches some 3-10% smaller than zstd but takes 3-4 times as
// long to decode them, so a writer asked for it stores a resource so only
// where it saves at least 1/BUNDLE_LZMA2_MIN_GAIN of zstd's bytes (see
// BundleStore), and zstd's form elsewhere.
constexpr uint32_t BUNDLE_LZMA2_MIN_GAIN = 16;

// A writer asked for streams stores a patch in whichever form costs least:
// its stored bytes and BUNDLE_STREAMS_MIN_GAIN bytes for every millisecond
// of decoding (BundleDecodeNanos). So LZMA2, some 40 times slower to decode
// than zstd, and streams, whose rebuild costs a few nanoseconds per block,
// are taken only where they save that many bytes per millisecond they add:
// what a 20 Mbit/s line moves in that millisecond. At 1250 (10 Mbit/s) the
// demo's patches take streams and LZMA2 streams that decode three times
// the instructions of zstd for 2% fewer bytes; from 2500 on they are all
// in zstd, while the corpus's large patches keep their streams.
constexpr uint64_t BUNDLE_STREAMS_MIN_GAIN = 2500;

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
  uint32_t version;
};

struct BundleEntry {
  uint32_t type;
  uint32_t id;
  uint32_t offset;  // of the stored bytes, from bundleStart
  uint32_t storedSize;
  uint32_t storedCheck;  // CRC-32 of the stored bytes
  BundleMethod method;
  uint32_t size;         // of the resource
  uint32_t check;        // CRC-32 of the resource's bytes
  uint32_t newSize = 0;  // a ZPF patch's newSize, 0 for other bytes (0 in versions 2 and 3)
};

// Checks the bundle at the end of a file image of `size` bytes.
BundleStatus BundleOpen(const uint8_t* file, size_t size, BundleView* view);

// Entry `index` (< view.count) of an opened bundle.
BundleEntry BundleEntryAt(const BundleView& view, uint32_t index);

// The entry of resource (type, id); false when there is none.
bool BundleFind(const BundleView& view, uint32_t type, uint32_t id, BundleEntry* entry);

// The first stored byte of an entry of an opened bundle.
const uint8_t* BundleStoredBytes(const BundleView& view, const BundleEntry& entry);

// The log2 of the zstd window for a resource
// of `size` bytes: large enough for the whole resource, never over 16 MiB,
// so that a decoder's memory stays bounded whatever a table claims.
int BundleWindowLog(uint64_t size);

// The same for one stream of a patch stored as streams: never over 4 MiB,
// as five of them are open at once. An LZMA2 stream's dictionary is
// 2^BundleStreamWindowLog, at least 4 KiB.
int BundleStreamWindowLog(uint64_t size);

// The bytes in one bare zstd frame at `level` (no checksum, size or
// dictionary fields: the table carries the size and the checks), its window
// no larger than the reader allows for the size; with longRepeats, zstd's
// search for long repeats too. False when zstd fails.
bool BundleZstdFrame(const uint8_t* bytes, size_t size, int level, bool longRepeats,
                     std::vector<uint8_t>* frame);

// The LZMA2 dictionary of a resource of `size` bytes: 2^BundleWindowLog,
// at least LZMA2's smallest (4 KiB). A raw stream does not carry it.
uint32_t BundleLzma2Dictionary(uint64_t size);

struct BundleDecoderState;

// Gives back the bytes of one resource, a piece at a time, in memory that
// does not grow with the resource beyond the zstd window or LZMA2
// dictionary (one, or five of a stream's for ZPF streams).
struct BundleDecoder {
  BundleDecoder();
  ~BundleDecoder();
  BundleDecoder(const BundleDecoder&) = delete;
  BundleDecoder& operator=(const BundleDecoder&) = delete;
  std::unique_ptr<BundleDecoderState> state;
};

// Starts on an entry of an opened bundle. False when its stored bytes fail
// their check (nothing is decoded from them) or a decoder cannot be had.
bool BundleDecodeStart(BundleDecoder* decoder, const BundleView& view, const BundleEntry& entry);

// Puts up to `cap` further bytes into `buffer`. *got is 0 once every byte
// has been given and proved against the entry's size and check. False when
// the stored bytes do not decode to exactly the resource (damaged, cut
// short, another size or check); the bytes given so far are then worthless.
bool BundleDecodeRead(BundleDecoder* decoder, uint8_t* buffer, size_t cap, size_t* got);

// The first bytes of a resource, up to `cap`, into `buffer` (*got of them)
// without proving the whole stored resource first: for what only sizes
// things. Bytes that fall short of the end are unproved, so they may be
// wrong; whatever depends on them must read the resource whole
// (BundleDecodeStart) before it trusts it. False when decoding fails.
bool BundleDecodeHead(const BundleView& view, const BundleEntry& entry, uint8_t* buffer, size_t cap,
                      size_t* got);

// The newSize of a resource that is a ZPF patch, for what only sizes
// things: from the table where it carries it, otherwise from the patch's
// header, decoded no further than that (BundleDecodeHead, so unproved).
// False, in a bundle without the field, when no header can be had (a
// resource shorter than one, or bytes that do not decode).
bool BundlePatchNewSize(const BundleView& view, const BundleEntry& entry, uint32_t* newSize);

// A whole resource into *bytes (replacing them); false when damaged.
bool BundleDecodeAll(const BundleView& view, const BundleEntry& entry, std::vector<uint8_t>* bytes);

// An estimate of the processor time that decoding a resource of `size`
// bytes from its stored form takes, measured on patches on x86-64: what a
// writer weighs against the bytes a slower form saves.
uint64_t BundleDecodeNanos(BundleMethod method, size_t size, const uint8_t* stored, size_t storedSize);

struct BundleResource {
  uint32_t type;
  uint32_t id;
  const uint8_t* bytes;
  size_t size;
  BundleMethod method = BundleMethod::Stored;
};

// Appends a bundle holding the resources to *out, each stored as BundleStore
// stores it. False, with *out
// as it was, for a duplicate (type, id) or a bundle over 4 GiB.
bool BundleBuild(const BundleResource* resources, size_t count, std::vector<uint8_t>* out);

// The stored form of one resource and its table entry (offset 0): by its
// method, or as it is where the method would not make it smaller. Asked for
// Lzma2, it stores the zstd form unless LZMA2's is at least
// 1/BUNDLE_LZMA2_MIN_GAIN smaller. Asked for ZpfStreams, it stores the
// form that costs least by BUNDLE_STREAMS_MIN_GAIN bytes per millisecond of
// decoding: as it is, zstd, LZMA2, or, for a patch that splits and whose
// streams decode back to it, streams. What BundleBuild stores, for a writer that
// keeps stored forms elsewhere until it writes the bundle.
void BundleStore(const BundleResource& resource, std::vector<uint8_t>* stored, BundleEntry* entry);

// The bytes BundleStore stores for `size` bytes asked for by a method: what
// a patch planned for its stored size measures.
uint64_t BundleStoredSize(BundleMethod method, const uint8_t* bytes, size_t size);

// The table and trailer of a bundle whose data part holds the entries'
// stored bytes one after another in this order; sets each entry's offset.
// False, with *tail empty, for a duplicate (type, id) or a bundle over 4 GiB.
bool BundleTail(BundleEntry* entries, size_t count, std::vector<uint8_t>* tail);

// The stored form of bytes by a method; false when they cannot be stored so.
bool BundleEncode(BundleMethod method, const uint8_t* bytes, size_t size, std::vector<uint8_t>* stored);

// CRC-32 (reflected, polynomial 0xEDB88320) of a buffer; `crc` continues an
// earlier one. CrcOfBuffer (zpf/crc32.h): the widest way the processor has.
uint32_t BundleCrc32(const uint8_t* data, size_t size, uint32_t crc = 0);
