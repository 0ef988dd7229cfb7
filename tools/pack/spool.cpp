// The spool of stored resources (spool.h).
#include "tools/pack/spool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/tool_host.h"

namespace {

constexpr unsigned kPrivateMode = 0600;  // what the package holds is nobody else's business yet
constexpr size_t kCopyPiece = size_t(1) << 20;
constexpr uint64_t kBundleLimit = 0xFFFFFFFFull;
constexpr const char* kTooLarge = "the package's resources exceed the bundle's 4 GiB";

std::string SystemError(const char* fallback) { return errno != 0 ? std::strerror(errno) : fallback; }

// Below this size level 19 costs little, whatever the bytes.
constexpr size_t kTrialFrom = size_t(64) << 10;
// Bytes that the fastest level shrinks by less than 1/kFastEnough are mostly
// compressed or random data (a patch's literals past the reach of a jump).
constexpr size_t kFastEnough = 16;

// The bytes as zstd's fastest level stores them, with the window the bundle
// allows and its search for long repeats: a frame the utility reads as it
// reads level 19's. False when zstd fails.
bool FastestFrame(const uint8_t* bytes, size_t size, std::vector<uint8_t>* frame) {
  return BundleZstdFrame(bytes, size, 1, true, frame);
}

// The bytes of a bare frame (BundleZstdFrame) that its compressed blocks
// take: the rest are blocks the level left as they were, or runs of one
// byte. SIZE_MAX when the frame cannot be read so.
size_t CompressedBlockBytes(const std::vector<uint8_t>& frame) {
  constexpr size_t kFrameHeader = 6;  // magic, descriptor, window: no size, dictionary or checksum
  constexpr size_t kBlockHeader = 3;
  constexpr unsigned kRun = 1, kCompressed = 2;  // and 0: as they were
  size_t compressed = 0;
  for (size_t at = kFrameHeader; at + kBlockHeader <= frame.size();) {
    const uint32_t header = frame[at] | uint32_t(frame[at + 1]) << 8 | uint32_t(frame[at + 2]) << 16;
    const unsigned type = (header >> 1) & 3;
    const size_t stored = type == kRun ? 1 : header >> 3;
    at += kBlockHeader + stored;
    if (type > kCompressed || at > frame.size()) return SIZE_MAX;
    if (type == kCompressed) compressed += kBlockHeader + stored;
    if ((header & 1) != 0) return at == frame.size() ? compressed : SIZE_MAX;
  }
  return SIZE_MAX;
}

// Where the fastest level shrinks the bytes by less than 1/kFastEnough (or
// not at all), they are stored in its frame (or as they are): level 19 and
// LZMA2 search such bytes at about a megabyte a second and find a few bytes
// in ten thousand more. So are bytes of which the fastest level shrinks
// only a part, into less than 1/kFastEnough of its frame, and leaves the
// rest as they were (a patch's literals past the reach of a jump after its
// small control area): the slow search could save no more than that part.
// True when that settled the entry.
bool StoredFast(const BundleResource& resource, std::vector<uint8_t>* stored, BundleEntry* entry) {
  if (resource.method == BundleMethod::Stored || resource.size < kTrialFrom ||
      !FastestFrame(resource.bytes, resource.size, stored))
    return false;
  if (stored->size() + resource.size / kFastEnough <= resource.size &&
      CompressedBlockBytes(*stored) > stored->size() / kFastEnough)
    return false;
  *entry = {};
  entry->type = resource.type;
  entry->id = resource.id;
  entry->method = BundleMethod::Zstd;
  if (stored->size() >= resource.size) {
    entry->method = BundleMethod::Stored;
    stored->assign(resource.bytes, resource.bytes + resource.size);
  }
  entry->storedSize = uint32_t(stored->size());
  entry->storedCheck = BundleCrc32(stored->data(), stored->size());
  entry->size = uint32_t(resource.size);
  entry->check = BundleCrc32(resource.bytes, resource.size);
  return true;
}

}  // namespace

Spool::~Spool() {
  if (file_ == nullptr) return;
  (void)fclose(file_);
  PlatformRemoveTree(path_);
  PlatformKeepOnInterrupt(path_);
}

bool Spool::Open(const std::string& outPath, std::string* error) {
  file_ = PlatformCreateTemporary(outPath, ".spool-", kPrivateMode, &path_, error);
  return file_ != nullptr;
}

bool Spool::Seek(uint64_t offset, std::string* error) {
  errno = 0;
  if (offset <= uint64_t(LONG_MAX) && std::fseek(file_, long(offset), SEEK_SET) == 0) return true;
  *error = SystemError("cannot seek in the spool");
  return false;
}

bool Spool::Put(const BundleResource& resource, BundleEntry* entry, std::string* error) {
  if (resource.size > kBundleLimit) {
    *error = kTooLarge;
    return false;
  }
  std::vector<uint8_t> stored;
  if (!StoredFast(resource, &stored, entry)) BundleStore(resource, &stored, entry);
  std::lock_guard<std::mutex> hold(lock_);
  // Offsets in the spool are those of a bundle holding the lot: 32 bits.
  if (end_ + stored.size() > kBundleLimit) {
    *error = kTooLarge;
    return false;
  }
  if (!Seek(end_, error)) return false;
  errno = 0;
  if (std::fwrite(stored.data(), 1, stored.size(), file_) != stored.size() || std::fflush(file_) != 0) {
    *error = SystemError("short write");
    return false;
  }
  entry->offset = uint32_t(end_);
  end_ += stored.size();
  return true;
}

bool Spool::CopyTo(const BundleEntry& entry, FILE* out, std::string* error) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!Seek(entry.offset, error)) return false;
  std::vector<uint8_t> piece(std::min<size_t>(kCopyPiece, entry.storedSize));
  uint32_t check = 0;
  for (uint32_t left = entry.storedSize; left > 0;) {
    size_t want = std::min<size_t>(piece.size(), left);
    errno = 0;
    if (std::fread(piece.data(), 1, want, file_) != want) {
      *error = std::ferror(file_) != 0 ? SystemError("read error") : "the spool was cut short";
      return false;
    }
    check = BundleCrc32(piece.data(), want, check);
    errno = 0;
    if (std::fwrite(piece.data(), 1, want, out) != want) {
      *error = SystemError("short write");
      return false;
    }
    left -= uint32_t(want);
  }
  if (check != entry.storedCheck) {
    *error = "the spool changed since the resource was stored";
    return false;
  }
  return true;
}

bool Spool::ReadResource(const BundleEntry& entry, std::vector<uint8_t>* bytes, std::string* error) {
  std::vector<uint8_t> stored(entry.storedSize);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!Seek(entry.offset, error)) return false;
    errno = 0;
    if (std::fread(stored.data(), 1, stored.size(), file_) != stored.size()) {
      *error = std::ferror(file_) != 0 ? SystemError("read error") : "the spool was cut short";
      return false;
    }
  }
  // The stored bytes alone, seen as a bundle's data part.
  BundleView view{};
  view.file = stored.data();
  view.fileSize = stored.size();
  BundleEntry alone = entry;
  alone.offset = 0;
  if (!BundleDecodeAll(view, alone, bytes)) {
    *error = "the spool changed since the resource was stored";
    return false;
  }
  return true;
}
