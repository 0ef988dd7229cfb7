// ZPF_Patch: proves the patch, its password, OLD and the target path, then
// rebuilds NEW block by block and accepts it only by its CRC-32.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include "platform/file_view.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "zpf/engine_state.h"

namespace {

// Sequential stream buffers: large enough that a read or write costs little
// per byte, small enough that their first touch costs few fresh pages.
constexpr size_t kStreamBuffer = 1 << 16;

// OLD is read through a cache of pages in the engine's work area, so that a
// patch which jumps back and forth reads each stretch of OLD about once: a
// jump to a page read lately costs no read at all. The cache starts at
// 128 KB and grows by a page for every second jump that misses it: a file
// read front to back never touches more, one that jumps pays a fresh page
// only where it saves reads.
constexpr size_t kPage = 4096;
constexpr size_t kCachePages = ZPF_WORK_AREA_SIZE / kPage;
constexpr size_t kFirstCachePages = 32;
constexpr size_t kMaxRunPages = 32;  // the largest read, reached by doubling while a copy runs on
constexpr size_t kIndexSize = 1024;
uint8_t* const g_oldCache = g_zpfWorkArea;

// For OLD and the patch, which are only read, and for a NEW given up on: a
// written NEW is closed by PathFiles::CloseAll, which checks it.
struct FileCloser {
  void operator()(FILE* file) const { (void)fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Every read into NEW's buffer has this many bytes of room at its target,
// however few it asks for (BufferedWriter keeps a block's room past every
// piece), so that a short block from memory is one fixed-size copy.
constexpr size_t kReadSlack = 16;

// Copies a few bytes without a library call; blocks are mostly short.
inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t size) {
  if (size > 16) {
    memcpy(to, from, size);
    return;
  }
  for (size_t i = 0; i < size; ++i) to[i] = from[i];
}

// Reads OLD at any position through the page cache. Pages are filled in
// ring order, several at a time while reading runs on from the last read
// (one page after a jump, twice as many each time the run continues), and
// the oldest are reused first. Bytes past the end of the file read as 0;
// once a read has found the end, nothing past it is read again.
class OldReader {
 public:
  explicit OldReader(FILE* file) : file_(file) {
    std::fill(std::begin(slotPage_), std::end(slotPage_), kNoPage);
    std::fill(std::begin(index_), std::end(index_), uint16_t(0));
  }

  void Seek(uint64_t offset) { position_ = offset; }

  void Read(uint8_t* out, size_t size) {
    while (size > 0) {
      uint64_t page = position_ / kPage;
      if (page != currentPage_) Load(page);
      size_t offset = size_t(position_ % kPage);
      size_t take = std::min(size, kPage - offset);
      if (offset + take <= currentValid_) {
        CopyBytes(out, current_ + offset, take);
      } else {  // the end of the file lies in this piece
        size_t have = currentValid_ > offset ? currentValid_ - offset : 0;
        memcpy(out, current_ + offset, have);
        memset(out + have, 0, take - have);
      }
      position_ += take;
      out += take;
      size -= take;
    }
  }

 private:
  static constexpr uint64_t kNoPage = UINT64_MAX;
  static constexpr uint64_t kUnknown = UINT64_MAX;

  // Slot holding the page, or kCachePages.
  size_t Find(uint64_t page) const {
    size_t hint = index_[page % kIndexSize];
    if (slotPage_[hint] == page) return hint;
    for (size_t slot = 0; slot < usedPages_; ++slot)
      if (slotPage_[slot] == page) return slot;
    return kCachePages;
  }

  void Load(uint64_t page) {
    currentPage_ = page;
    size_t slot = Find(page);
    if (slot == kCachePages) slot = Fill(page);
    if (slot == kCachePages) {  // past the end of the file: all of it reads as 0
      current_ = g_oldCache;
      currentValid_ = 0;
      return;
    }
    current_ = g_oldCache + slot * kPage;
    currentValid_ = valid_[slot];
  }

  // Reads a run of pages from page on; returns the slot of page, or
  // kCachePages when page lies past the end of the file.
  size_t Fill(uint64_t page) {
    if (page >= endPage_) return kCachePages;
    bool jumped = page != nextRunPage_;
    runPages_ = jumped ? 1 : std::min(2 * runPages_, kMaxRunPages);
    if (jumped && usedPages_ < kCachePages)
      usedPages_ = std::min(kCachePages, kFirstCachePages + ++jumpMisses_ / 2);
    size_t count = 1;
    while (count < runPages_ && page + count < endPage_ && Find(page + count) == kCachePages) ++count;
    if (head_ + count > usedPages_) head_ = 0;
    size_t first = head_;
    head_ += count;
    for (size_t i = 0; i < count; ++i) slotPage_[first + i] = kNoPage;

    uint64_t offset = page * kPage;
    size_t got = 0;
    if (filePosition_ == offset || fseek(file_, long(offset), SEEK_SET) == 0)
      got = fread(g_oldCache + first * kPage, 1, count * kPage, file_);
    filePosition_ = offset + got;
    if (got < count * kPage) {  // the end of the file, or an error
      endPage_ = (offset + got + kPage - 1) / kPage;
      filePosition_ = kUnknown;
    }
    nextRunPage_ = page + count;
    for (size_t i = 0; i < count && i * kPage < got; ++i) {
      slotPage_[first + i] = page + i;
      valid_[first + i] = uint32_t(std::min(kPage, got - i * kPage));
      index_[(page + i) % kIndexSize] = uint16_t(first + i);
    }
    return got > 0 ? first : kCachePages;
  }

  FILE* file_;
  uint64_t position_ = 0;           // OLD offset of the next byte to read
  uint64_t currentPage_ = kNoPage;  // the page Read serves from
  const uint8_t* current_ = g_oldCache;
  size_t currentValid_ = 0;
  uint64_t slotPage_[kCachePages];       // page held by each slot
  uint32_t valid_[kCachePages] = {};     // bytes of it that the file has
  uint16_t index_[kIndexSize];           // a slot that may hold the page, by page number
  size_t head_ = 0;                      // next slot to fill
  size_t usedPages_ = kFirstCachePages;  // slots the ring goes round
  size_t jumpMisses_ = 0;
  uint64_t nextRunPage_ = kNoPage;  // the page after the last read
  size_t runPages_ = 1;
  uint64_t filePosition_ = kUnknown;  // where the stream stands
  uint64_t endPage_ = UINT64_MAX;     // first page wholly past the end of the file
};

// Reads OLD whose first bytes (all that a jump reaches) are in memory and
// whose rest is read through the stream: past the window the blocks read
// front to back, which costs a read call per run of pages.
class WindowedReader {
 public:
  WindowedReader(const PlatformFileView& window, FILE* file) : window_(window), rest_(file) {}

  void Seek(uint64_t offset) { position_ = offset; }

  // out has room for kReadSlack bytes, even when size is smaller.
  void Read(uint8_t* out, size_t size) {
    if (position_ < window_.size && kReadSlack <= window_.size - position_ && size <= kReadSlack) {
      memcpy(out, window_.bytes + position_, kReadSlack);  // as MemoryReader does
      position_ += size;
      return;
    }
    if (position_ < window_.size) {
      size_t take = size_t(std::min<uint64_t>(size, window_.size - position_));
      CopyBytes(out, window_.bytes + position_, take);
      position_ += take;
      out += take;
      size -= take;
      if (size == 0) return;
    }
    rest_.Seek(position_);
    rest_.Read(out, size);
    position_ += size;
  }

 private:
  PlatformFileView window_;
  OldReader rest_;
  uint64_t position_ = 0;
};

// Reads a stream front to back through a buffer of its own so that a few
// bytes cost no library call. Bytes past the end of the file read as 0; once
// the end is found it is not read for again.
class BufferedReader {
 public:
  BufferedReader(FILE* file, uint8_t* buffer) : file_(file), buffer_(buffer) {}

  void Seek(uint64_t offset) {
    if (fseek(file_, long(offset), SEEK_SET) != 0) atEnd_ = true;
  }

  // out has room for kReadSlack bytes, even when size is smaller.
  void Read(uint8_t* out, size_t size) {
    if (end_ - position_ >= kReadSlack && size <= kReadSlack) {
      memcpy(out, buffer_ + position_, kReadSlack);  // as MemoryReader does
      position_ += size;
      return;
    }
    if (end_ - position_ >= size) {
      CopyBytes(out, buffer_ + position_, size);
      position_ += size;
      return;
    }
    while (size > 0) {
      if (position_ == end_ && !Refill()) {
        memset(out, 0, size);
        return;
      }
      size_t take = std::min(size, end_ - position_);
      memcpy(out, buffer_ + position_, take);
      position_ += take;
      out += take;
      size -= take;
    }
  }

  uint8_t ReadByte() {
    if (position_ < end_) return buffer_[position_++];
    uint8_t bytes[kReadSlack];  // the room every Read may fill
    Read(bytes, 1);
    return bytes[0];
  }

  // As MemoryReader::Window, within what the buffer holds now.
  const uint8_t* Window(size_t count) const {
    return count <= end_ - position_ ? buffer_ + position_ : nullptr;
  }
  void Skip(size_t count) { position_ += count; }

 private:
  bool Refill() {
    position_ = end_ = 0;
    if (atEnd_) return false;
    end_ = fread(buffer_, 1, kStreamBuffer, file_);
    atEnd_ = end_ < kStreamBuffer;  // a short read is the end of the file or an error
    return end_ > 0;
  }

  FILE* file_;
  uint8_t* buffer_;
  size_t position_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
};

// OLD or the data area held whole in memory (a file's view). Bytes past its
// end read as 0.
class MemoryReader {
 public:
  MemoryReader(const uint8_t* bytes, uint64_t size) : bytes_(bytes), size_(size) {}

  void Seek(uint64_t offset) { position_ = offset; }

  // out has room for kReadSlack bytes, even when size is smaller.
  void Read(uint8_t* out, size_t size) {
    if (position_ <= size_ && kReadSlack <= size_ - position_ && size <= kReadSlack) {
      // The bytes past size are overwritten by whatever comes next.
      memcpy(out, bytes_ + position_, kReadSlack);
    } else if (position_ <= size_ && size <= size_ - position_) {
      memcpy(out, bytes_ + position_, size);
    } else {
      size_t have = position_ < size_ ? size_t(size_ - position_) : 0;
      if (have > 0) memcpy(out, bytes_ + position_, have);
      memset(out + have, 0, size - have);
    }
    position_ += size;
  }

  uint8_t ReadByte() { return position_ < size_ ? bytes_[position_++] : (++position_, uint8_t(0)); }

  // The next count bytes where they lie in memory, or nullptr when fewer
  // are there; Skip consumes them.
  const uint8_t* Window(size_t count) const {
    return position_ <= size_ && count <= size_ - position_ ? bytes_ + position_ : nullptr;
  }
  void Skip(size_t count) { position_ += count; }

 private:
  const uint8_t* bytes_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// The control bit cursor over the stored bitmap, unscrambled with the key
// byte as it is read. A bitmap too short for its blocks reads as 0 bits
// past its end.
class ControlBits {
 public:
  ControlBits(const uint8_t* bitmap, size_t length, uint8_t key)
      : bitmap_(bitmap), length_(length), key8_(0x0101010101010101ULL * key) {}

  // The bits from the cursor on, the first in the lowest place; at least
  // the lowest 57 are the stream's.
  uint64_t Peek() const { return Peek(next_); }

  // How many of the next bits, up to limit, are 0; they are not consumed.
  uint64_t CountZeroBits(uint64_t limit) const {
    uint64_t count = 0;
    while (count < limit) {
      if ((next_ + count) >> 3 >= length_) return limit;  // past the end everything reads as 0
      uint64_t bits = Peek(next_ + count);
      if (bits != 0) return std::min(limit, count + unsigned(std::countr_zero(bits)));
      count += 57;  // Peek gives at least 57 real bits
    }
    return limit;
  }
  void Skip(uint64_t count) { next_ += count; }

 private:
  // Bit n of the stream is bit n mod 8 of byte n div 8.
  uint64_t Peek(uint64_t position) const {
    uint64_t byte = position >> 3;
    uint64_t word = 0;
    if (byte + 8 <= length_) {
      memcpy(&word, bitmap_ + byte, 8);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      word ^= key8_;
    } else {
      for (size_t i = 0; i < 8 && byte + i < length_; ++i)
        word |= uint64_t(bitmap_[byte + i] ^ uint8_t(key8_)) << (8 * i);
    }
    return word >> (position & 7);
  }

  const uint8_t* bitmap_;
  size_t length_;
  uint64_t key8_;      // the key byte in every byte of a word
  uint64_t next_ = 0;  // number of the next bit
};

// Blocks from one callback point to the next: the callback runs before every
// block whose index is a multiple of the interval. An interval of 0 or below
// never divides by zero: the callback then runs once, before block 0.
uint32_t CallbackSpacing(int32_t interval) { return interval > 0 ? uint32_t(interval) : UINT32_MAX; }

// Puts the next data bytes where the set bits of `replaced` say (bit k:
// block[k]); without a check per byte where the data area has them all.
template <class Data>
[[gnu::always_inline]] inline void Replace(uint8_t* block, uint64_t replaced, Data& data) {
  constexpr size_t kMostPerWord = 56;
  if (const uint8_t* from = data.Window(kMostPerWord)) {
    const uint8_t* next = from;
    for (; replaced != 0; replaced &= replaced - 1) block[unsigned(std::countr_zero(replaced))] = *next++;
    data.Skip(size_t(next - from));
    return;
  }
  for (; replaced != 0; replaced &= replaced - 1)
    block[unsigned(std::countr_zero(replaced))] = data.ReadByte();
}

// Code 1 after its code bits: one flag bit per byte, taken a word at a
// time; a 0 flag puts the next data byte in place of OLD's. `word` holds
// the bits from the code on: a block of up to 55 bytes has its flags there.
template <class Data>
[[gnu::always_inline]] inline void Substitute(uint8_t* block, uint32_t len, uint64_t word, ControlBits& bits,
                                              Data& data) {
  constexpr uint32_t kFlagsInWord = 55;  // Peek gives at least 57, 2 of them the code
  if (len <= kFlagsInWord) {
    Replace(block, ~(word >> 2) & ((uint64_t(1) << len) - 1), data);
    bits.Skip(len);
    return;
  }
  constexpr uint32_t kWordBits = 56;
  for (uint32_t j = 0; j < len;) {
    uint32_t take = std::min(len - j, kWordBits);
    Replace(block + j, ~bits.Peek() & ((uint64_t(1) << take) - 1), data);
    bits.Skip(take);
    j += take;
  }
}

// Fills block with the block's len bytes as its operation code (in the
// lowest bits of word, the bits at the cursor) says.
template <class Old, class Data>
[[gnu::always_inline]] inline void BuildBlock(uint8_t* block, uint32_t len, uint64_t word, ControlBits& bits,
                                              Old& old, Data& data) {
  int code = int((word & 1) << 1 | ((word >> 1) & 1));
  bits.Skip(2);
  switch (code) {
    case ZPF_OP_COPY:
      old.Read(block, len);
      break;
    case ZPF_OP_SUBSTITUTE:
      old.Read(block, len);
      Substitute(block, len, word, bits, data);
      break;
    case ZPF_OP_JUMP:
      // 24 bits, the lowest first: they follow the code in the same word.
      old.Seek((word >> 2) & ZPF_MAX_JUMP);
      bits.Skip(24);
      old.Read(block, len);
      break;
    default:  // ZPF_OP_LITERAL
      data.Read(block, len);
      break;
  }
}

// The size of NEW's write pieces for a NEW of newSize bytes in a buffer
// whose first `warm` bytes were written before. Each fresh page that a piece
// spans costs a fault at its first touch (some 15 us on a virtual machine),
// each piece a write call (some 5 us): a NEW up to 512 KiB takes pieces of
// 16 KiB, one up to 1 MiB of 32 KiB, a larger one whole stream buffers; any
// NEW takes the largest piece that spans only warm pages.
size_t WritePieceSize(uint64_t newSize, size_t warm) {
  constexpr size_t kSmallestPiece = kStreamBuffer / 4;
  const size_t warmPages = (warm + kPage - 1) / kPage * kPage;
  size_t piece = kSmallestPiece;
  while (piece < kStreamBuffer &&
         (newSize > uint64_t(piece) * 32 || 2 * piece + ZPF_MAX_BLOCK_SIZE <= warmPages))
    piece *= 2;
  return piece;
}

// Collects NEW's bytes and writes them in pieces of exactly piece bytes (the
// last excepted; a multiple of the page size), summing their CRC-32 while
// they are in the cache: each write then starts and ends on a page of the
// file, which the file system takes whole instead of merging a part into a
// page it holds. A block is built in place at the end of the buffer, which
// has room for one block past the piece; what lies past the piece moves to
// the front once it is written. Nothing past room bytes (the header's
// newSize) is ever written, whatever the blocks say. A failed write is
// remembered and rejects NEW as corrupted.
class BufferedWriter {
 public:
  static constexpr size_t kBufferSize = kStreamBuffer + ZPF_MAX_BLOCK_SIZE;
  static_assert(ZPF_MAX_BLOCK_SIZE >= kReadSlack, "a short read needs its slack past any piece");

  // buffer holds kBufferSize bytes, of which the first `warm` were written
  // before; the writer touches only its piece and one block past it.
  BufferedWriter(FILE* file, uint8_t* buffer, uint64_t room, size_t warm)
      : file_(file), buffer_(buffer), room_(room), piece_(WritePieceSize(room, warm)) {}

  // Copies size bytes from OLD straight into the buffer.
  template <class Old>
  void CopyFrom(Old& old, uint64_t size) {
    while (size > 0) {
      if (used_ >= piece_) WritePiece();
      size_t take = size_t(std::min<uint64_t>(size, piece_ - used_));
      old.Read(buffer_ + used_, take);
      used_ += take;
      size -= take;
    }
  }

  // Room for one block of up to ZPF_MAX_BLOCK_SIZE bytes.
  uint8_t* Block() {
    if (used_ >= piece_) WritePiece();
    return buffer_ + used_;
  }
  void Commit(size_t size) { used_ += size; }

  // Writes whatever the buffer holds.
  void Flush() {
    Write(used_);
    used_ = 0;
  }
  bool Failed() const { return failed_; }
  // The most bytes of the buffer written at once: its warm start now.
  size_t Touched() const { return touched_; }
  // CRC-32 of the bytes written so far: of NEW once the writes succeeded.
  uint32_t Crc() const { return crc_; }

 private:
  // Writes the full piece and keeps the bytes past it.
  void WritePiece() {
    Write(piece_);
    used_ -= piece_;
    memmove(buffer_, buffer_ + piece_, used_);
  }

  void Write(size_t size) {
    touched_ = std::max(touched_, used_);
    size = size_t(std::min<uint64_t>(size, room_));
    if (size > 0 && fwrite(buffer_, 1, size, file_) != size) failed_ = true;
    crc_ = CrcOfBuffer(buffer_, size, crc_);
    room_ -= size;
    if (fflush(file_) != 0) failed_ = true;
  }

  FILE* file_;
  uint8_t* buffer_;
  uint64_t room_;
  size_t piece_;
  size_t used_ = 0;
  size_t touched_ = 0;
  bool failed_ = false;
  uint32_t crc_ = 0;
};

// The block loop: the callback before every interval-th block, each block
// built and appended to NEW; runs of plain copies taken whole.
template <class Old, class Data>
void RunBlocks(const ZPF_HEADER& header, ControlBits& cursor, Old& old, Data& data, BufferedWriter& output) {
  ZpfEngineState& g = g_zpfEngine;
  // Locals: a block's bytes, stored through a byte pointer, could alias
  // whatever lies behind a reference, which would then be loaded again
  // after every block.
  const uint32_t blockSize = header.blockSize;
  const uint32_t newSize = header.newSize;
  const uint32_t blockCount = header.blockCount;
  ControlBits bits = cursor;
  uint32_t spacing = CallbackSpacing(g.interval);
  uint32_t untilCallback = 0;
  uint32_t total = 0;
  uint32_t i = 0;
  while (i < blockCount) {
    if (untilCallback == 0) {
      if (g.callback != nullptr) g.callback();  // looked up afresh each time
      untilCallback = spacing;
    }
    uint64_t word = bits.Peek();
    uint32_t left = newSize - total;
    uint64_t run = 0;
    if ((word & 3) == 0 && blockSize != 0 && left >= blockSize) {
      // Full-length copy blocks (two 0 bits each) up to the next callback
      // point give the same bytes as one copy. A set bit in the word ends
      // the run there; a word of 0 bits may begin a longer one.
      uint64_t limit = std::min<uint64_t>({untilCallback, blockCount - i, left / blockSize});
      run = word != 0 ? std::min<uint64_t>(unsigned(std::countr_zero(word)) / 2, limit)
                      : bits.CountZeroBits(2 * limit) / 2;
    }
    if (run > 1) {
      bits.Skip(2 * run);
      output.CopyFrom(old, run * blockSize);
      total += uint32_t(run * blockSize);
    } else {
      run = 1;
      uint32_t len = std::min(blockSize, left);
      BuildBlock(output.Block(), len, word, bits, old, data);
      output.Commit(len);
      total += len;
    }
    untilCallback -= uint32_t(run);
    i += uint32_t(run);
  }
  cursor = bits;
  output.Flush();
}

// OLD and the patch: each in memory when its caller has a view of it,
// otherwise read through its stream.
struct Sources {
  FILE* oldFile;
  PlatformFileView oldView;
  FILE* patch;
  PlatformFileView patchView;
  PlatformFileView oldWindow;  // OLD's first bytes, the rest in oldFile
  bool dataFromStream;         // the data area read from patch even where it is in view
};

// OLD through its page cache. A call of its own: the cache's tables (some
// 5 KB) would otherwise sit in the frame of every application, and the
// stack page below it is a fresh page at its first touch.
template <class Data>
[[gnu::noinline]] void RunWithOldStream(const ZPF_HEADER& header, ControlBits& bits, FILE* oldFile,
                                        Data& data, BufferedWriter& output) {
  OldReader old(oldFile);
  RunBlocks(header, bits, old, data, output);
}

// OLD's window and its stream, a call of its own for the same reason.
template <class Data>
[[gnu::noinline]] void RunWithOldWindow(const ZPF_HEADER& header, ControlBits& bits, const Sources& sources,
                                        Data& data, BufferedWriter& output) {
  WindowedReader old(sources.oldWindow, sources.oldFile);
  RunBlocks(header, bits, old, data, output);
}

template <class Data>
void RunWithData(const ZPF_HEADER& header, ControlBits& bits, const Sources& sources, Data& data,
                 BufferedWriter& output) {
  if (sources.oldView.bytes != nullptr) {
    MemoryReader old(sources.oldView.bytes, sources.oldView.size);
    RunBlocks(header, bits, old, data, output);
  } else if (sources.oldWindow.bytes != nullptr) {
    RunWithOldWindow(header, bits, sources, data, output);
  } else {
    RunWithOldStream(header, bits, sources.oldFile, data, output);
  }
}

// The engine's memory for one application: NEW's buffer and, for a patch
// read through its stream, the data area's buffer and the stored bitmap.
size_t WorkSize(const ZPF_HEADER& header, const Sources& sources) {
  size_t size = BufferedWriter::kBufferSize;
  if (sources.patchView.bytes == nullptr) size += kStreamBuffer + header.controlLength;
  if (sources.patchView.bytes != nullptr && sources.dataFromStream) size += kStreamBuffer;
  return size;
}

// Runs the blocks with the control bitmap unscrambled with the password's
// key byte as it is read: from the patch's view, or read whole into the
// engine's memory. Returns 0, or 1 when that memory is needed and cannot be
// allocated;
// *written is the CRC-32 of the bytes written to NEW.
ZPF_STATUS ApplyBlocks(const Sources& sources, FILE* newFile, const ZPF_HEADER& header, uint32_t* written) {
  ZpfEngineState& g = g_zpfEngine;
  uint8_t key = uint8_t(PasswordKey(g.password));
  size_t size = WorkSize(header, sources);
  // With OLD in memory, the work area (else the cache of OLD's pages) is
  // free: the memory goes there when it fits, nothing is allocated, and
  // its pages, once touched, serve every later application too.
  bool inWorkArea = sources.oldView.bytes != nullptr && size <= ZPF_WORK_AREA_SIZE;
  g.work = inWorkArea ? g_zpfWorkArea : g.allocateWork(size);
  if (g.work == nullptr) {
    g.lastStatus = ZPF_OUT_OF_MEMORY;
    return ZPF_OUT_OF_MEMORY;
  }
  g.workSize = size;
  BufferedWriter output(newFile, g.work, header.newSize, inWorkArea ? g.workAreaWarm : 0);
  uint64_t bitmapOffset = ZpfBitmapOffset(header);
  const PlatformFileView& patch = sources.patchView;
  if (patch.bytes != nullptr) {
    // The view may be shorter than the stream was when the header was proved.
    uint64_t bitmapEnd = std::min<uint64_t>(bitmapOffset + header.controlLength, patch.size);
    const uint8_t* bitmap = patch.bytes + std::min(bitmapOffset, bitmapEnd);
    ControlBits bits(bitmap, size_t(bitmapEnd - std::min(bitmapOffset, bitmapEnd)), key);
    if (sources.dataFromStream) {
      BufferedReader data(sources.patch, g.work + BufferedWriter::kBufferSize);
      data.Seek(header.dataOffset);
      RunWithData(header, bits, sources, data, output);
    } else {
      uint64_t dataOffset = std::min<uint64_t>(header.dataOffset, patch.size);
      MemoryReader data(patch.bytes + dataOffset, patch.size - dataOffset);
      RunWithData(header, bits, sources, data, output);
    }
  } else {
    uint8_t* bitmap = g.work + BufferedWriter::kBufferSize + kStreamBuffer;
    ZpfReadOrZero(sources.patch, bitmap, header.controlLength);
    ControlBits bits(bitmap, header.controlLength, key);
    BufferedReader data(sources.patch, g.work + BufferedWriter::kBufferSize);
    data.Seek(header.dataOffset);
    RunWithData(header, bits, sources, data, output);
  }
  if (inWorkArea) g.workAreaWarm = std::max(g.workAreaWarm, output.Touched());
  if (!inWorkArea) delete[] g.work;
  g.work = nullptr;  // no longer busy
  g.workSize = 0;
  *written = output.Crc();
  return output.Failed() ? ZPF_NEW_CORRUPTED : ZPF_OK;
}

ZPF_STATUS Finish(ZPF_STATUS status) {
  g_zpfEngine.lastStatus = status;
  return status;
}

void ResetPerPatchState() {
  ZpfEngineState& g = g_zpfEngine;
  g.lastStatus = ZPF_OK;
  g.authorName[0] = g.oldName[0] = g.newName[0] = g.comment[0] = '\0';
  g.work = nullptr;
  g.workSize = 0;
}

// Magic (exact case), version, then the format's limits: nothing later may
// overrun a buffer or loop without bound. A patch with a view is read from
// it alone, as its blocks will be: its size is the view's.
ZPF_STATUS ProveHeader(FILE* patch, const PlatformFileView& view, ZPF_HEADER* header) {
  uint8_t* bytes = g_zpfEngine.header;
  uint64_t size = view.size;
  if (view.bytes != nullptr) {
    size_t have = size_t(std::min<uint64_t>(view.size, ZPF_HEADER_SIZE));
    memcpy(bytes, view.bytes, have);
    memset(bytes + have, 0, ZPF_HEADER_SIZE - have);
  } else {
    if (fseek(patch, 0, SEEK_SET) != 0) return ZPF_INVALID_ZPF;
    ZpfReadOrZero(patch, bytes, ZPF_HEADER_SIZE);
    size = ZpfStreamSize(patch);
  }
  ZpfDecodeHeader(bytes, header);
  if (memcmp(header->magic, "ZPF", 4) != 0) return ZPF_INVALID_ZPF;
  if (memcmp(header->version, "1.50", 5) != 0) return ZPF_VERSION_MISMATCH;
  if (!ZpfHeaderWithinLimits(*header, size)) return ZPF_INVALID_ZPF;
  return ZPF_OK;
}

// A file without password passes and empties the engine password.
ZPF_STATUS ProvePassword(const ZPF_HEADER& header) {
  if (header.passwordCrc == 0) memset(g_zpfEngine.password, 0, ZPF_PASSWORD_SIZE);
  return CrcOfString(g_zpfEngine.password) == header.passwordCrc ? ZPF_OK : ZPF_WRONG_PASSWORD;
}

// The strings are not used; reading them brings the stream to the bitmap.
void ReadStrings(FILE* patch, const PlatformFileView& view, const ZPF_HEADER& header) {
  ZpfEngineState& g = g_zpfEngine;
  char* const targets[] = {g.authorName, g.oldName, g.newName, g.comment};
  const size_t lengths[] = {header.authorNameLength, header.oldNameLength, header.newNameLength,
                            header.commentLength};
  uint64_t at = ZPF_HEADER_SIZE;
  for (size_t i = 0; i < std::size(targets); ++i) {
    size_t got = 0;
    if (view.bytes == nullptr) {
      got = fread(targets[i], 1, lengths[i], patch);
    } else if (at < view.size) {
      got = size_t(std::min<uint64_t>(lengths[i], view.size - at));
      memcpy(targets[i], view.bytes + at, got);
    }
    targets[i][got] = '\0';
    at += lengths[i];
  }
}

bool EqualIgnoringAsciiCase(const char* a, const char* b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

// Equal texts, or another spelling of the same existing file (case, dot
// steps, links): creating NEW would cut OLD to length 0.
bool SameFile(const char* oldPath, const char* newPath) {
  return EqualIgnoringAsciiCase(oldPath, newPath) || PlatformSameFile(oldPath, newPath) == 1;
}

// OLD through its hook, then its revision, proved on what the blocks will
// read: the view the hook left, or the stream. An OLD that exists but cannot
// be opened counts as the empty file, CRC-32 0.
ZPF_STATUS OpenAndProveOld(const ZPF_STREAM_HOOKS& hooks, const ZPF_HEADER& header,
                           const PlatformFileView* oldView, const PlatformFileView* oldWindow,
                           FILE** oldFile) {
  ZPF_STATUS status = hooks.openOld(hooks.context, header.newCrc, oldFile);
  if (status != ZPF_OK) return status;
  if (*oldFile == nullptr) return header.oldCrc != 0 ? ZPF_INCORRECT_OLD : ZPF_CANT_OPEN_OLD;
  if (oldView != nullptr && oldView->bytes != nullptr)
    return CrcOfBuffer(oldView->bytes, oldView->size, 0) == header.oldCrc ? ZPF_OK : ZPF_INCORRECT_OLD;
  if (oldWindow != nullptr && oldWindow->bytes != nullptr) {
    // The window, then the rest from the stream, which stands past it.
    uint32_t crc = CrcOfBuffer(oldWindow->bytes, oldWindow->size, 0);
    if (fseek(*oldFile, long(oldWindow->size), SEEK_SET) != 0 ||
        ZpfCrcOfStreamFrom(*oldFile, crc) != header.oldCrc)
      return ZPF_INCORRECT_OLD;
    return ZPF_OK;
  }
  if (fseek(*oldFile, 0, SEEK_SET) != 0 || ZpfCrcOfStream(*oldFile) != header.oldCrc)
    return ZPF_INCORRECT_OLD;
  return ZPF_OK;
}

// The files of ZPF_Patch, owned here and closed in the order patch, OLD, NEW.
// The views of the last application's patch and OLD. They stay until the
// next application starts or the process ends: an exit takes them down with
// everything else at once, while each unmapping on its own costs a flush of
// the address caches (0.1-2 ms on virtual machines). Nothing reads them once
// their application is over.
void ReleaseLastViews() {
  for (PlatformFileView& view : g_zpfEngine.lastViews) PlatformReleaseView(&view);
}

struct PathFiles {
  const char* patchPath;
  const char* oldPath;
  const char* newPath;
  File patch;
  File oldFile;
  File newFile;
  PlatformFileView patchView;
  PlatformFileView oldView;    // OLD whole, in the window
  PlatformFileView oldWindow;  // or its first bytes there, the rest in oldFile

  // False when NEW's last bytes could not be written out. The patch's view
  // is kept as the last one; the window is the engine's own.
  bool CloseAll() {
    g_zpfEngine.lastViews[0] = patchView;
    patchView = oldView = oldWindow = PlatformFileView{};
    patch.reset();
    oldFile.reset();
    return newFile == nullptr || fclose(newFile.release()) == 0;
  }
};

// OLD's first bytes, up to the window's size, read into the window, one read
// for all of them. An OLD that fits is all there (*whole); a larger one has
// its first bytes there (*first), the stream standing past them. A read that
// fails leaves both empty: OLD is then read through the stream. The window's
// pages are touched only as far as OLD reaches, and stay for the next
// application; large pages make them fresh in few faults.
constexpr size_t kLargePage = size_t{2} << 20;
alignas(kLargePage) uint8_t g_oldWindow[ZPF_OLD_WINDOW_SIZE];

void ReadOldWindow(FILE* oldFile, PlatformFileView* whole, PlatformFileView* first) {
  static const bool advised = (PlatformAdviseLargePages(g_oldWindow, sizeof g_oldWindow), true);
  (void)advised;
  size_t got = fread(g_oldWindow, 1, sizeof g_oldWindow, oldFile);
  if (ferror(oldFile) != 0 || fseek(oldFile, long(got), SEEK_SET) != 0) return;
  *(got < sizeof g_oldWindow ? whole : first) = PlatformFileView{g_oldWindow, got};
}

// NEW already done, then OLD present. Only a file that exists counts as
// already patched: a missing NEW whose revision is empty (CRC 0) is built,
// not skipped.
ZPF_STATUS OpenOldByPath(void* context, uint32_t newCrc, FILE** oldFile) {
  PathFiles& files = *static_cast<PathFiles*>(context);
  if (PlatformPathExists(files.newPath) && CrcOfFile(files.newPath) == newCrc) return ZPF_ALREADY_PATCHED;
  if (!PlatformPathExists(files.oldPath)) return ZPF_CANT_OPEN_OLD;
  files.oldFile.reset(PlatformOpenFile(files.oldPath, "rb"));
  *oldFile = files.oldFile.get();
  if (*oldFile == nullptr) return ZPF_OK;
  // The engine reads OLD in pieces of its own: a stream buffer would only
  // copy every byte once more. Unbuffered is only faster; a stream that
  // refuses it still reads right.
  (void)setvbuf(*oldFile, nullptr, _IONBF, 0);
  ReadOldWindow(*oldFile, &files.oldView, &files.oldWindow);
  return ZPF_OK;
}

// The target path, proved before NEW is created over anything.
ZPF_STATUS CreateNewByPath(void* context, FILE** newFile) {
  PathFiles& files = *static_cast<PathFiles*>(context);
  if (SameFile(files.oldPath, files.newPath)) return ZPF_SAME_FILE;
  // Creating NEW over the patch being read would destroy it.
  if (SameFile(files.patchPath, files.newPath)) return ZPF_CANT_CREATE_NEW;
  files.newFile.reset(PlatformOpenFile(files.newPath, "wb"));
  if (files.newFile) (void)setvbuf(files.newFile.get(), nullptr, _IONBF, 0);  // only faster, as for OLD
  *newFile = files.newFile.get();
  return *newFile != nullptr ? ZPF_OK : ZPF_CANT_CREATE_NEW;
}

}  // namespace

ZPF_STATUS ZpfPatchWithViews(FILE* patch, const PlatformFileView& patchView, const ZPF_STREAM_HOOKS& hooks,
                             const PlatformFileView* oldView, uint32_t* newCrc, uint32_t* written,
                             const PlatformFileView* oldWindow, bool dataFromStream) {
  *written = 0;
  if (newCrc != nullptr) *newCrc = 0;
  if (g_zpfEngine.work != nullptr) return Finish(ZPF_BUSY);
  ResetPerPatchState();

  ZPF_HEADER header;
  ZPF_STATUS status = ProveHeader(patch, patchView, &header);
  if (status != ZPF_OK) return Finish(status);
  if (newCrc != nullptr) *newCrc = header.newCrc;
  status = ProvePassword(header);
  if (status != ZPF_OK) return Finish(status);
  ReadStrings(patch, patchView, header);

  FILE* oldFile = nullptr;
  status = OpenAndProveOld(hooks, header, oldView, oldWindow, &oldFile);
  if (status != ZPF_OK) return Finish(status);
  FILE* newFile = nullptr;
  status = hooks.createNew(hooks.context, &newFile);
  if (status != ZPF_OK) return Finish(status);
  Sources sources{oldFile,   oldView != nullptr ? *oldView : PlatformFileView{},     patch,
                  patchView, oldWindow != nullptr ? *oldWindow : PlatformFileView{}, dataFromStream};
  return Finish(ApplyBlocks(sources, newFile, header, written));
}

// Proves everything before it writes: patch header, password, NEW not yet
// done, OLD, target path; each failure returns its status. NEW gets exactly
// the bytes the blocks give, never more than the header's newSize.
ZPF_STATUS ZPF_PatchStreams(FILE* patch, const ZPF_STREAM_HOOKS* hooks, uint32_t* newCrc) {
  uint32_t written;
  return ZpfPatchWithViews(patch, PlatformFileView{}, *hooks, nullptr, newCrc, &written);
}

namespace {

// The caller's hooks, with OLD shown in memory where the host can.
struct ViewingHooks {
  const ZPF_STREAM_HOOKS* caller;
  PlatformFileView oldView;
};

ZPF_STATUS OpenAndViewOld(void* context, uint32_t newCrc, FILE** oldFile) {
  ViewingHooks& hooks = *static_cast<ViewingHooks*>(context);
  ZPF_STATUS status = hooks.caller->openOld(hooks.caller->context, newCrc, oldFile);
  if (status == ZPF_OK && *oldFile != nullptr) (void)PlatformViewFile(*oldFile, &hooks.oldView);
  return status;
}

ZPF_STATUS CreateNewThroughCaller(void* context, FILE** newFile) {
  const ZPF_STREAM_HOOKS& caller = *static_cast<ViewingHooks*>(context)->caller;
  return caller.createNew(caller.context, newFile);
}

}  // namespace

ZPF_STATUS ZPF_PatchFileStreams(FILE* patch, const ZPF_STREAM_HOOKS* hooks, uint32_t* newCrc,
                                uint32_t* writtenCrc) {
  *writtenCrc = 0;
  if (g_zpfEngine.work != nullptr) return Finish(ZPF_BUSY);
  ReleaseLastViews();
  PlatformFileView patchView;
  (void)PlatformViewFile(patch, &patchView);  // else read through the stream
  ViewingHooks viewing{hooks, {}};
  ZPF_STREAM_HOOKS wrapped{&viewing, OpenAndViewOld, CreateNewThroughCaller};
  ZPF_STATUS status = ZpfPatchWithViews(patch, patchView, wrapped, &viewing.oldView, newCrc, writtenCrc);
  g_zpfEngine.lastViews[0] = patchView;
  g_zpfEngine.lastViews[1] = viewing.oldView;
  return status;
}

// Opens the patch, runs the streams and closes them, patch and OLD read in
// memory where the host can show them so. Once created, NEW stays whatever
// happens, carries the patch's times, and is accepted only when its CRC-32
// matches: summed over the bytes as they were written, every write and the
// close checked, which is what reading the file back would give without a
// second pass over it.
ZPF_STATUS ZPF_Patch(const char* patchPath, const char* oldPath, const char* newPath) {
  if (g_zpfEngine.work != nullptr) return Finish(ZPF_BUSY);
  ResetPerPatchState();
  ReleaseLastViews();

  PathFiles files{patchPath, oldPath, newPath, File(PlatformOpenFile(patchPath, "rb")), nullptr, nullptr,
                  {},        {},      {}};
  if (!files.patch) return Finish(ZPF_CANT_OPEN_ZPF);
  (void)PlatformViewFile(files.patch.get(), &files.patchView);  // else read through the stream
  ZPF_STREAM_HOOKS hooks{&files, OpenOldByPath, CreateNewByPath};
  uint32_t newCrc = 0;
  uint32_t written = 0;
  // The data area is read once, front to back, which a read does for less
  // than the faults of a view's fresh pages; the control bits stay in view.
  ZPF_STATUS status = ZpfPatchWithViews(files.patch.get(), files.patchView, hooks, &files.oldView, &newCrc,
                                        &written, &files.oldWindow, true);
  bool created = files.newFile != nullptr;
  if (!files.CloseAll() && status == ZPF_OK) status = ZPF_NEW_CORRUPTED;
  if (!created) return Finish(status);
  // NEW carries the patch's times whatever the blocks gave; a failure to
  // stamp them does not reject the file.
  ZPF_HEADER header;
  ZpfDecodeHeader(g_zpfEngine.header, &header);
  (void)PlatformSetFileTimes(newPath, header.newAccessTime, header.newWriteTime);
  if (status != ZPF_OK) return Finish(status);
  return Finish(written == newCrc ? ZPF_OK : ZPF_NEW_CORRUPTED);
}
