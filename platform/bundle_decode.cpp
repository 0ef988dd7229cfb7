// Giving back a resource's bytes from their stored form (format in bundle.h).
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDStream_advanced: the decoders' memory from DecoderMemory
#include <lzma.h>
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/bundle.h"
#include "zpf/format.h"
#include "zpf/streams.h"

int BundleStreamWindowLog(uint64_t size) { return std::min(BundleWindowLog(size), 22); }

namespace {

// The decoders' state, windows and dictionaries, taken from one region of
// huge pages where the host gives them: a decoder touches some hundreds of
// kilobytes afresh, and on a virtual machine each fresh 4 KiB page can cost
// tens of microseconds, far more than decoding into it. The region is
// reserved once and kept for the process; it hands out memory from its
// end, takes back the last piece given, and leaves the rest to malloc once
// it is full. The decoders are kept from one resource to the next, so what
// they free and ask for again is mostly their window growing, at most
// twice over. Sanitizer builds use malloc alone, so that their checks see
// every block.
class DecoderMemory {
 public:
  static void* Allocate(void* /*opaque*/, size_t size) { return Get().Take(size); }
  static void Free(void* /*opaque*/, void* block) { Get().Give(block); }
  static void* AllocateItems(void* opaque, size_t count, size_t size) {
    return count != 0 && size > SIZE_MAX / count ? nullptr : Allocate(opaque, count * size);
  }

 private:
  static constexpr size_t kReserve = size_t{64} << 20;
  static constexpr size_t kAlign = 64;
  static constexpr size_t kHugePage = size_t{2} << 20;

  static DecoderMemory& Get() {
    static DecoderMemory memory;  // never destroyed before the decoders kept on other threads
    return memory;
  }

  void* Take(size_t size) {
    if (size == 0) size = 1;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (Reserved() && size <= kReserve - used_) {
        void* block = base_ + used_;
        last_ = used_;
        used_ += (size + kAlign - 1) / kAlign * kAlign;
        return block;
      }
    }
    return std::malloc(size);
  }

  void Give(void* block) {
    if (block == nullptr) return;
    auto* bytes = static_cast<uint8_t*>(block);
    const std::lock_guard<std::mutex> hold(lock_);
    if (base_ != nullptr && bytes >= base_ && bytes < base_ + kReserve) {
      if (bytes == base_ + last_) used_ = last_;  // the last piece: given again
      return;
    }
    std::free(block);
  }

  // The region, reserved on first use; false where there is none.
  bool Reserved() {
#if defined(__SANITIZE_ADDRESS__) || defined(MENDRA_DECODER_MALLOC)
    return false;
#else
    if (base_ == nullptr && !failed_) {
      void* region = mmap(nullptr, kReserve + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (region == MAP_FAILED) {
        failed_ = true;
        return false;
      }
      // Huge pages start on a huge page's boundary.
      const size_t past = reinterpret_cast<uintptr_t>(region) % kHugePage;
      base_ = static_cast<uint8_t*>(region) + (past == 0 ? 0 : kHugePage - past);
      madvise(base_, kReserve, MADV_HUGEPAGE);  // a hint: without it, plain pages
    }
    return base_ != nullptr;
#endif
  }

  std::mutex lock_;
  uint8_t* base_ = nullptr;
  size_t used_ = 0;
  size_t last_ = SIZE_MAX;
  bool failed_ = false;
};

constexpr ZSTD_customMem kZstdMemory = {DecoderMemory::Allocate, DecoderMemory::Free, nullptr};
const lzma_allocator kLzmaMemory = {DecoderMemory::AllocateItems, DecoderMemory::Free, nullptr};

ZSTD_DStream* NewZstdDecoder() { return ZSTD_createDStream_advanced(kZstdMemory); }

// The most bitmap bytes one block packs: its code, 256 flags, and the
// bits of the byte before it.
constexpr size_t ZPF_MOST_BLOCK_BYTES = (7 + 2 + ZPF_MAX_BLOCK_SIZE + 7) / 8;

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// One stream of a patch stored as streams: stored as it is, a zstd frame or
// a raw LZMA2 stream, which must give exactly rawSize bytes and end with its
// stored bytes. An empty stream may have no stored bytes at all. The
// decoders are kept for the next Start: the codes and flags are read twice.
class StreamSource {
 public:
  StreamSource() = default;
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;
  ~StreamSource() {
    ZSTD_freeDStream(zstd_);
    lzma_end(&lzma_);
  }

  bool Start(BundleMethod method, const uint8_t* stored, size_t storedSize, uint64_t rawSize) {
    method_ = method;
    stored_ = stored;
    storedSize_ = storedSize;
    used_ = 0;
    rawSize_ = rawSize;
    given_ = 0;
    ended_ = false;
    const int windowLog = BundleStreamWindowLog(rawSize);
    switch (method) {
      case BundleMethod::Stored:
        return storedSize == rawSize;
      case BundleMethod::Zstd:
        // A frame that asks for a larger window than its stream needs is
        // refused rather than given the memory.
        if (zstd_ == nullptr) zstd_ = NewZstdDecoder();
        return zstd_ != nullptr && !ZSTD_isError(ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only)) &&
               !ZSTD_isError(ZSTD_DCtx_setParameter(zstd_, ZSTD_d_windowLogMax, windowLog));
      case BundleMethod::Lzma2: {
        lzma_options_lzma options = {};
        options.dict_size = std::max(uint32_t{1} << windowLog, 4096u);
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_.allocator = &kLzmaMemory;
        return lzma_raw_decoder(&lzma_, filters) == LZMA_OK;
      }
      case BundleMethod::ZpfStreams:
        break;
    }
    return false;
  }

  // Up to cap further bytes; *got is 0 once all rawSize bytes are given,
  // and then only if the stored bytes end there.
  bool Read(uint8_t* buffer, size_t cap, size_t* got) {
    *got = 0;
    cap = static_cast<size_t>(std::min<uint64_t>(cap, rawSize_ - given_));
    if (cap == 0) return Finish();
    if (ended_) return false;  // the stream ended short
    if (!Step(buffer, cap, got)) return false;
    given_ += *got;
    return *got > 0 || !ended_;
  }

  // True when the stored bytes end with no byte more than given and
  // nothing after them.
  bool Finish() {
    if (given_ != rawSize_) return false;
    if (method_ == BundleMethod::Stored || (storedSize_ == 0 && rawSize_ == 0)) return used_ == storedSize_;
    if (!ended_) {
      uint8_t extra = 0;
      size_t got = 0;
      if (!Step(&extra, 1, &got) || got > 0 || !ended_) return false;
    }
    return used_ == storedSize_;
  }

 private:
  // Decodes until some output, the stream's end, or an error.
  bool Step(uint8_t* buffer, size_t cap, size_t* got) {
    switch (method_) {
      case BundleMethod::Stored:
        *got = std::min(cap, storedSize_ - used_);
        std::memcpy(buffer, stored_ + used_, *got);
        used_ += *got;
        ended_ = used_ == storedSize_;
        return true;
      case BundleMethod::Zstd:
        return StepZstd(buffer, cap, got);
      case BundleMethod::Lzma2:
        return StepLzma2(buffer, cap, got);
      case BundleMethod::ZpfStreams:
        break;
    }
    return false;
  }

  bool StepZstd(uint8_t* buffer, size_t cap, size_t* got) {
    ZSTD_inBuffer in = {stored_, storedSize_, used_};
    ZSTD_outBuffer out = {buffer, cap, 0};
    for (;;) {
      size_t inBefore = in.pos;
      size_t rest = ZSTD_decompressStream(zstd_, &out, &in);
      used_ = in.pos;
      *got = out.pos;
      if (ZSTD_isError(rest)) return false;
      if (rest == 0) {
        ended_ = true;
        return true;
      }
      if (out.pos > 0) return true;
      if (in.pos == inBefore) return false;  // no progress: the frame is cut short
    }
  }

  bool StepLzma2(uint8_t* buffer, size_t cap, size_t* got) {
    lzma_.next_in = stored_ + used_;
    lzma_.avail_in = storedSize_ - used_;
    lzma_.next_out = buffer;
    lzma_.avail_out = cap;
    for (;;) {
      size_t inBefore = lzma_.avail_in;
      lzma_ret status = lzma_code(&lzma_, LZMA_RUN);
      used_ = storedSize_ - lzma_.avail_in;
      *got = cap - lzma_.avail_out;
      if (status == LZMA_STREAM_END) {
        ended_ = true;
        return true;
      }
      if (status != LZMA_OK) return false;
      if (*got > 0) return true;
      if (lzma_.avail_in == inBefore) return false;  // no progress: the stream is cut short
    }
  }

  BundleMethod method_ = BundleMethod::Stored;
  const uint8_t* stored_ = nullptr;
  size_t storedSize_ = 0;
  size_t used_ = 0;
  uint64_t rawSize_ = 0;
  uint64_t given_ = 0;
  bool ended_ = false;
  ZSTD_DStream* zstd_ = nullptr;
  lzma_stream lzma_ = LZMA_STREAM_INIT;
};

class StreamBytes {
 public:
  bool Start(BundleMethod method, const uint8_t* stored, size_t storedSize, uint64_t rawSize) {
    position_ = have_ = 0;
    return reader_.Start(method, stored, storedSize, rawSize);
  }

  // Exactly size bytes; false when the stream has fewer.
  bool Get(uint8_t* out, size_t size) {
    while (size > 0) {
      if (position_ == have_) {
        position_ = 0;
        if (!reader_.Read(buffer_, sizeof buffer_, &have_) || have_ == 0) return false;
      }
      size_t take = std::min(size, have_ - position_);
      std::memcpy(out, buffer_ + position_, take);
      position_ += take;
      out += take;
      size -= take;
    }
    return true;
  }

  // Takes up to `most` next bytes for which plain[byte] holds, as far as
  // the buffer goes (a refill when it is empty); *run is how many.
  bool Skip(const bool (&plain)[256], size_t most, size_t* run) {
    *run = 0;
    if (position_ == have_) {
      position_ = 0;
      if (!reader_.Read(buffer_, sizeof buffer_, &have_)) return false;
    }
    const size_t start = position_, end = position_ + std::min(most, have_ - position_);
    while (position_ < end && plain[buffer_[position_]]) ++position_;
    *run = position_ - start;
    return true;
  }

  bool GetByte(uint8_t* out) {
    if (position_ == have_) return Get(out, 1);
    *out = buffer_[position_++];
    return true;
  }

  // Up to cap further bytes; *got is 0 only at the stream's proved end.
  bool Take(uint8_t* out, size_t cap, size_t* got) {
    *got = 0;
    if (position_ == have_) {
      position_ = 0;
      if (!reader_.Read(buffer_, sizeof buffer_, &have_)) return false;
    }
    *got = std::min(cap, have_ - position_);
    std::memcpy(out, buffer_ + position_, *got);
    position_ += *got;
    return true;
  }

  // True when every byte of the stream has been taken.
  bool Finish() { return position_ == have_ && reader_.Finish(); }

  // The bytes decoded and not taken yet, for a caller that takes many at
  // once (Advance); they run on to the end of a buffer of at least
  // SLACK bytes more, which may be read but mean nothing.
  const uint8_t* Data() const { return buffer_ + position_; }
  size_t Available() const { return have_ - position_; }
  void Advance(size_t count) { position_ += count; }
  static constexpr size_t SLACK = 16;

 private:
  StreamSource reader_;
  uint8_t buffer_[4096 + SLACK];  // read only where filled: not cleared for each resource
  size_t position_ = 0;
  size_t have_ = 0;
};

// Codes bytes of four blocks none of which has data: copies and jumps
// (their data phase is the same); and bytes of four plain copies (their
// bitmap bits are all 0).
// For a codes byte as a whole: the four codes' bits as the bitmap has
// them (each code's higher bit first), which are all of its bits when it
// holds no jump or substitute; how many blocks of each kind it holds, and
// how many read OLD on.
struct CodesTables {
  bool noData[256] = {};
  bool copies[256] = {};
  uint8_t ones[256] = {};  // bits set in a flags byte
  uint8_t bitmap[256] = {};
  uint8_t jumps[256] = {};
  uint8_t substitutes[256] = {};
  uint8_t literals[256] = {};
  uint8_t readers[256] = {};
  constexpr CodesTables() {
    for (int byte = 0; byte < 256; ++byte) {
      bool none = true;
      for (int place = 0; place < 4; ++place) {
        int code = byte >> (2 * place) & 3;
        none = none && code != ZPF_OP_SUBSTITUTE && code != ZPF_OP_LITERAL;
        bitmap[byte] = static_cast<uint8_t>(bitmap[byte] | ((code >> 1) | (code & 1) << 1) << (2 * place));
        jumps[byte] = static_cast<uint8_t>(jumps[byte] + (code == ZPF_OP_JUMP ? 1 : 0));
        substitutes[byte] = static_cast<uint8_t>(substitutes[byte] + (code == ZPF_OP_SUBSTITUTE ? 1 : 0));
        literals[byte] = static_cast<uint8_t>(literals[byte] + (code == ZPF_OP_LITERAL ? 1 : 0));
        readers[byte] = static_cast<uint8_t>(readers[byte] + (code != ZPF_OP_LITERAL ? 1 : 0));
      }
      noData[byte] = none;
      for (int bit = 0; bit < 8; ++bit) ones[byte] = static_cast<uint8_t>(ones[byte] + (byte >> bit & 1));
    }
    copies[0] = true;
  }
};
constexpr CodesTables kCodes;

// A ZPF patch rebuilt from its streams: the head, the bitmap packed again
// from the codes, jumps and flags, then the data area, the codes and flags
// read a second time to say which stream each of its bytes comes from.
class StreamsReader {
 public:
  // Not `= default`: made with make_unique, the buffers would be cleared,
  // 90 KB for every patch.
  StreamsReader() {}  // NOLINT(modernize-use-equals-default)
  bool Start(const uint8_t* stored, uint32_t storedSize, uint32_t size);
  bool Read(uint8_t* buffer, size_t cap, size_t* got);

 private:
  enum class Phase { Head, Bitmap, Data, Tail, Done };
  bool StartStream(StreamBytes* stream, int which) {
    return stream->Start(method_[which], frame_[which], frameSize_[which], rawSize_[which]);
  }
  bool NextCode(int* code);
  uint32_t WholeCodeBytes() const;
  bool CopyRun(size_t* run);
  void PackWhole();
  size_t DataWhole(uint8_t* buffer, size_t cap);
  void PutBits(uint32_t value, uint32_t count);
  bool PackBlock();
  bool PackRest();
  bool FillBitmap();
  bool ReadBitmap(uint8_t* buffer, size_t cap, size_t* got);
  bool ReadData(uint8_t* buffer, size_t cap, size_t* got);

  uint64_t rawSize_[ZPF_STREAM_COUNT] = {};
  const uint8_t* frame_[ZPF_STREAM_COUNT] = {};
  uint32_t frameSize_[ZPF_STREAM_COUNT] = {};
  BundleMethod method_[ZPF_STREAM_COUNT] = {};
  uint8_t head_[ZPF_MOST_HEAD];  // read only where filled, as the buffers below
  size_t headGiven_ = 0;
  Phase phase_ = Phase::Head;
  StreamBytes codes_;
  StreamBytes jumps_;
  StreamBytes flags_;
  StreamBytes substitutes_;
  StreamBytes literals_;
  ZpfBlockWalk first_;  // before the first block
  ZpfBlockWalk walk_;
  uint8_t codeByte_ = 0;             // holds the codes of four blocks
  uint32_t pendingSubstitutes_ = 0;  // of the block walked last
  uint32_t pendingLiterals_ = 0;
  // The bitmap as it is packed again: whole bytes waiting to be given, and
  // the bits of the next one.
  uint8_t packed_[4096];
  size_t packedGiven_ = 0;
  size_t packedHave_ = 0;
  uint64_t bits_ = 0;
  uint32_t bitCount_ = 0;
  bool bitmapPacked_ = false;
};

bool StreamsReader::Start(const uint8_t* stored, uint32_t storedSize, uint32_t size) {
  // A reader is used again for the next patch: nothing of the last may stay.
  headGiven_ = 0;
  phase_ = Phase::Head;
  codeByte_ = 0;
  pendingSubstitutes_ = pendingLiterals_ = 0;
  packedGiven_ = packedHave_ = 0;
  bits_ = 0;
  bitCount_ = 0;
  bitmapPacked_ = false;
  static_assert(BUNDLE_STREAMS_HEADER_SIZE == 9 * ZPF_STREAM_COUNT + 2,
                "a raw and a stored length and a method per stream, 2 bytes to a multiple of 4");
  if (storedSize < BUNDLE_STREAMS_HEADER_SIZE) return false;
  const uint8_t* methods = stored + 8 * ZPF_STREAM_COUNT;
  if (methods[ZPF_STREAM_COUNT] != 0 || methods[ZPF_STREAM_COUNT + 1] != 0) return false;
  uint64_t frameTotal = BUNDLE_STREAMS_HEADER_SIZE;
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i) {
    rawSize_[i] = Load32(stored + 4 * i);
    frameSize_[i] = Load32(stored + 4 * (ZPF_STREAM_COUNT + i));
    // A stream is stored as it is or compressed, never as streams again.
    if (methods[i] >= static_cast<uint8_t>(BundleMethod::ZpfStreams)) return false;
    method_[i] = static_cast<BundleMethod>(methods[i]);
    frame_[i] = stored + frameTotal;
    frameTotal += frameSize_[i];
    if (frameTotal > storedSize) return false;
  }
  if (frameTotal != storedSize) return false;
  if (rawSize_[ZPF_STREAM_HEAD] > sizeof head_) return false;
  size_t headSize = static_cast<size_t>(rawSize_[ZPF_STREAM_HEAD]);
  // The literals' reader reads the head first.
  if (!StartStream(&literals_, ZPF_STREAM_HEAD) || !literals_.Get(head_, headSize) || !literals_.Finish()) {
    return false;
  }
  if (!ZpfStreamsStart(head_, headSize, &first_)) return false;
  walk_ = first_;
  // The patch is the head, the bitmap and the data area, nothing else.
  if (rawSize_[ZPF_STREAM_CODES] != ZpfCodesSize(first_.blockCount) ||
      headSize + first_.controlBits / 8 + rawSize_[ZPF_STREAM_SUBSTITUTES] + rawSize_[ZPF_STREAM_LITERALS] !=
          size) {
    return false;
  }
  return StartStream(&codes_, ZPF_STREAM_CODES) && StartStream(&jumps_, ZPF_STREAM_JUMPS) &&
         StartStream(&flags_, ZPF_STREAM_FLAGS) && StartStream(&substitutes_, ZPF_STREAM_SUBSTITUTES) &&
         StartStream(&literals_, ZPF_STREAM_LITERALS);
}

bool StreamsReader::NextCode(int* code) {
  uint32_t place = walk_.block % 4;
  if (place == 0 && !codes_.GetByte(&codeByte_)) return false;
  *code = (codeByte_ >> (2 * place)) & 3;
  return true;
}

// The codes bytes ahead whose four blocks are all there and whole; 0 when
// the walk is within a codes byte.
uint32_t StreamsReader::WholeCodeBytes() const {
  if (walk_.block % 4 != 0 || walk_.blockSize == 0) return 0;
  return std::min((walk_.blockCount - walk_.block) / 4,
                  (walk_.newSize - walk_.total) / (4 * walk_.blockSize));
}

// Runs of four whole-length copy blocks at once, as far as the codes say
// so and the packed bitmap has room: most blocks are plain copies, and
// each one alone would cost more than its bits. Their bits are all 0.
// *run is 0 where the next four blocks are not such a run.
bool StreamsReader::CopyRun(size_t* run) {
  uint64_t most = std::min<uint64_t>(WholeCodeBytes(), (walk_.controlBits - walk_.bit) / 8);
  most = std::min<uint64_t>(most, sizeof packed_ - packedHave_);
  *run = 0;
  if (most == 0) return true;
  if (!codes_.Skip(kCodes.copies, static_cast<size_t>(most), run)) return false;
  if (*run == 0) return true;
  // 8 zero bits a byte: the bits waiting go out in the first.
  packed_[packedHave_] = static_cast<uint8_t>(bits_);
  std::memset(packed_ + packedHave_ + 1, 0, *run - 1);
  packedHave_ += *run;
  bits_ = 0;
  codeByte_ = 0;
  const uint32_t bytes = static_cast<uint32_t>(*run) * 4 * walk_.blockSize;
  walk_.bit += 8 * *run;
  walk_.oldNext += bytes;
  walk_.total += bytes;
  walk_.block += 4 * static_cast<uint32_t>(*run);
  return true;
}

void StreamsReader::PutBits(uint32_t value, uint32_t count) {
  bits_ |= static_cast<uint64_t>(value) << bitCount_;
  bitCount_ += count;
  while (bitCount_ >= 8) {
    packed_[packedHave_++] = static_cast<uint8_t>(bits_);
    bits_ >>= 8;
    bitCount_ -= 8;
  }
}

// The next block's bits: its code, the first bit the higher, then a jump's
// target or a substitute's flags.
bool StreamsReader::PackBlock() {
  size_t run = 0;
  if (!CopyRun(&run)) return false;
  if (run > 0) return true;
  int code = 0;
  if (!NextCode(&code) || walk_.controlBits - walk_.bit < walk_.Bits(code)) return false;
  uint32_t target = 0;
  PutBits(static_cast<uint32_t>(code) >> 1, 1);
  PutBits(static_cast<uint32_t>(code) & 1, 1);
  if (code == ZPF_OP_JUMP) {
    uint8_t distance[3];
    if (!jumps_.Get(distance, 3)) return false;
    target = static_cast<uint32_t>(walk_.oldNext + (distance[0] | distance[1] << 8 | distance[2] << 16)) &
             ZPF_MAX_JUMP;
    PutBits(target, 24);
  } else if (code == ZPF_OP_SUBSTITUTE) {
    for (uint32_t left = walk_.Length(); left > 0;) {
      uint8_t flags = 0;
      if (!flags_.GetByte(&flags)) return false;
      uint32_t take = std::min<uint32_t>(left, 8);
      PutBits(flags & ((1u << take) - 1), take);
      left -= take;
    }
  }
  walk_.Advance(code, target);
  return true;
}

// Some of the bitmap's bits after the last block.
bool StreamsReader::PackRest() {
  for (int i = 0; i < 32 && walk_.bit < walk_.controlBits; ++i) {
    uint8_t flags = 0;
    if (!flags_.GetByte(&flags)) return false;
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(walk_.controlBits - walk_.bit, 8));
    PutBits(flags & ((1u << take) - 1), take);
    walk_.bit += take;
  }
  bitmapPacked_ = walk_.bit == walk_.controlBits;
  return true;
}

namespace {

void Store32(uint8_t* out, uint64_t bits) {
  const uint32_t word = static_cast<uint32_t>(bits);
  out[0] = static_cast<uint8_t>(word);
  out[1] = static_cast<uint8_t>(word >> 8);
  out[2] = static_cast<uint8_t>(word >> 16);
  out[3] = static_cast<uint8_t>(word >> 24);
}

}  // namespace

// The bitmap of whole codes bytes (four whole-length blocks each) at a
// time, 32 bits stored at once, for as long as every stream holds what the
// next four blocks can take and the packed bitmap has room for them; the
// rest goes block by block (PackBlock), which refills the streams and
// checks each block against the bitmap's end. Most blocks are copies and
// literals, whose four codes are one table entry.
void StreamsReader::PackWhole() {
  const uint32_t blockSize = walk_.blockSize;
  const uint32_t flagsPer = (blockSize + 7) / 8;  // flags bytes of a substitute
  const uint64_t mostBits = 4 * (2 + std::max<uint64_t>(24, blockSize));
  uint64_t whole = WholeCodeBytes();
  if (whole == 0) return;
  whole = std::min<uint64_t>(whole, (walk_.controlBits - walk_.bit) / mostBits);
  const uint8_t* codes = codes_.Data();
  const uint8_t* jumps = jumps_.Data();
  const uint8_t* flags = flags_.Data();
  whole = std::min<uint64_t>(whole, codes_.Available());
  const uint8_t* const jumpsEnd = jumps + jumps_.Available();
  const uint8_t* const flagsEnd = flags + flags_.Available();
  // Room for four blocks' bits and one 32-bit store past them.
  const uint8_t* const outEnd = packed_ + sizeof packed_ - (mostBits / 8 + 8);
  uint8_t* out = packed_ + packedHave_;
  uint64_t bits = bits_;
  uint32_t count = bitCount_;
  uint64_t bit = walk_.bit;
  uint64_t oldNext = walk_.oldNext;
  uint64_t done = 0;
  for (; done < whole && out <= outEnd; ++done) {
    const uint8_t codesByte = codes[done];
    if (static_cast<size_t>(jumpsEnd - jumps) < size_t{3} * kCodes.jumps[codesByte] ||
        static_cast<size_t>(flagsEnd - flags) < size_t{flagsPer} * kCodes.substitutes[codesByte]) {
      break;
    }
    if (kCodes.jumps[codesByte] == 0 && kCodes.substitutes[codesByte] == 0) {
      bits |= static_cast<uint64_t>(kCodes.bitmap[codesByte]) << count;
      count += 8;
      bit += 8;
      oldNext += static_cast<uint64_t>(kCodes.readers[codesByte]) * blockSize;
    } else {
      for (int place = 0; place < 4; ++place) {
        const int code = codesByte >> (2 * place) & 3;
        bits |= static_cast<uint64_t>((code >> 1) | (code & 1) << 1) << count;
        count += 2;
        bit += 2;
        if (code == ZPF_OP_JUMP) {
          const uint32_t target =
              static_cast<uint32_t>(oldNext + (jumps[0] | jumps[1] << 8 | jumps[2] << 16)) & ZPF_MAX_JUMP;
          jumps += 3;
          bits |= static_cast<uint64_t>(target) << count;
          count += 24;
          bit += 24;
          oldNext = target;
        } else if (code == ZPF_OP_SUBSTITUTE) {
          for (uint32_t left = blockSize; left > 0;) {
            const uint32_t take = std::min<uint32_t>(left, 8);
            bits |= static_cast<uint64_t>(*flags++ & ((1u << take) - 1)) << count;
            count += take;
            bit += take;
            left -= take;
            if (count >= 32) {
              Store32(out, bits);
              out += 4;
              bits >>= 32;
              count -= 32;
            }
          }
        }
        if (code != ZPF_OP_LITERAL) oldNext += blockSize;
        if (count >= 32) {
          Store32(out, bits);
          out += 4;
          bits >>= 32;
          count -= 32;
        }
      }
    }
    if (count >= 32) {
      Store32(out, bits);
      out += 4;
      bits >>= 32;
      count -= 32;
    }
  }
  while (count >= 8) {
    *out++ = static_cast<uint8_t>(bits);
    bits >>= 8;
    count -= 8;
  }
  bits_ = bits;
  bitCount_ = count;
  packedHave_ = static_cast<size_t>(out - packed_);
  codes_.Advance(static_cast<size_t>(done));
  jumps_.Advance(static_cast<size_t>(jumps - jumps_.Data()));
  flags_.Advance(static_cast<size_t>(flags - flags_.Data()));
  if (done > 0) codeByte_ = codes[done - 1];
  walk_.bit = bit;
  walk_.oldNext = oldNext;
  walk_.total += static_cast<uint32_t>(done) * 4 * blockSize;
  walk_.block += 4 * static_cast<uint32_t>(done);
}

// Packs bitmap bytes until the buffer has no room for another block.
bool StreamsReader::FillBitmap() {
  std::memmove(packed_, packed_ + packedGiven_, packedHave_ - packedGiven_);
  packedHave_ -= packedGiven_;
  packedGiven_ = 0;
  while (!bitmapPacked_ && packedHave_ + ZPF_MOST_BLOCK_BYTES <= sizeof packed_) {
    if (walk_.block < walk_.blockCount) {
      const uint32_t before = walk_.block;
      PackWhole();
      if (walk_.block != before) continue;
    }
    if (!(walk_.block < walk_.blockCount ? PackBlock() : PackRest())) return false;
  }
  return true;
}

bool StreamsReader::ReadBitmap(uint8_t* buffer, size_t cap, size_t* got) {
  *got = 0;
  if (packedGiven_ == packedHave_) {
    if (!FillBitmap()) return false;
    if (packedHave_ == 0) {
      // Every jump and flag packed, no byte left over; then the same
      // codes and flags again, for the blocks' data.
      if (!codes_.Finish() || !jumps_.Finish() || !flags_.Finish()) return false;
      walk_ = first_;
      phase_ = Phase::Data;
      return StartStream(&codes_, ZPF_STREAM_CODES) && StartStream(&flags_, ZPF_STREAM_FLAGS);
    }
  }
  *got = std::min(cap, packedHave_ - packedGiven_);
  std::memcpy(buffer, packed_ + packedGiven_, *got);
  packedGiven_ += *got;
  return true;
}

// The data of whole codes bytes at a time into `buffer`, for as long as the
// next four blocks' bytes are in their streams' buffers and have room in
// `buffer`: runs of a few bytes are copied 16 at a time (the streams'
// buffers have the slack for it), longer ones whole. Returns the bytes
// given; the rest goes block by block (ReadData).
size_t StreamsReader::DataWhole(uint8_t* buffer, size_t cap) {
  const uint32_t blockSize = walk_.blockSize;
  const uint32_t flagsPer = (blockSize + 7) / 8;
  const size_t most = 4 * size_t{blockSize} + StreamBytes::SLACK;  // the bytes of four blocks, copied
  uint64_t whole = std::min<uint64_t>(WholeCodeBytes(), codes_.Available());
  const uint8_t* codes = codes_.Data();
  const uint8_t* flags = flags_.Data();
  const uint8_t* substitutes = substitutes_.Data();
  const uint8_t* literals = literals_.Data();
  const uint8_t* const flagsEnd = flags + flags_.Available();
  const uint8_t* const substitutesEnd = substitutes + substitutes_.Available();
  const uint8_t* const literalsEnd = literals + literals_.Available();
  uint8_t* out = buffer;
  uint64_t done = 0;
  auto put = [&out](const uint8_t*& from, size_t count) {
    if (count <= StreamBytes::SLACK) {
      std::memcpy(out, from, StreamBytes::SLACK);
    } else {
      std::memcpy(out, from, count);
    }
    out += count;
    from += count;
  };
  for (; done < whole && static_cast<size_t>(buffer + cap - out) >= most; ++done) {
    const uint8_t codesByte = codes[done];
    const uint32_t substituteBlocks = kCodes.substitutes[codesByte];
    const uint32_t literalBlocks = kCodes.literals[codesByte];
    if (static_cast<size_t>(flagsEnd - flags) < size_t{flagsPer} * substituteBlocks ||
        (substituteBlocks > 0 && static_cast<size_t>(substitutesEnd - substitutes) < 4 * size_t{blockSize}) ||
        (literalBlocks > 0 && static_cast<size_t>(literalsEnd - literals) < 4 * size_t{blockSize})) {
      break;
    }
    if (substituteBlocks == 0) {
      // Only literals give bytes, one after another.
      if (literalBlocks > 0) put(literals, size_t{literalBlocks} * blockSize);
      continue;
    }
    for (int place = 0; place < 4; ++place) {
      const int code = codesByte >> (2 * place) & 3;
      if (code == ZPF_OP_SUBSTITUTE) {
        uint32_t kept = 0;
        for (uint32_t left = blockSize; left > 0;) {
          const uint32_t take = std::min<uint32_t>(left, 8);
          kept += kCodes.ones[*flags++ & ((1u << take) - 1)];
          left -= take;
        }
        put(substitutes, blockSize - kept);
      } else if (code == ZPF_OP_LITERAL) {
        put(literals, blockSize);
      }
    }
  }
  codes_.Advance(static_cast<size_t>(done));
  flags_.Advance(static_cast<size_t>(flags - flags_.Data()));
  substitutes_.Advance(static_cast<size_t>(substitutes - substitutes_.Data()));
  literals_.Advance(static_cast<size_t>(literals - literals_.Data()));
  if (done > 0) codeByte_ = codes[done - 1];
  walk_.total += static_cast<uint32_t>(done) * 4 * blockSize;
  walk_.block += 4 * static_cast<uint32_t>(done);
  return static_cast<size_t>(out - buffer);
}

bool StreamsReader::ReadData(uint8_t* buffer, size_t cap, size_t* got) {
  *got = 0;
  if (pendingSubstitutes_ == 0 && pendingLiterals_ == 0) {
    *got = DataWhole(buffer, cap);
    if (*got > 0) return true;
  }
  while (pendingSubstitutes_ == 0 && pendingLiterals_ == 0) {
    if (walk_.block == walk_.blockCount) {
      phase_ = Phase::Tail;
      return true;
    }
    // Blocks without data give none of it: copies and jumps, four at a
    // time, skipped as far as they run.
    if (const uint32_t most = WholeCodeBytes(); most > 0) {
      size_t run = 0;
      if (!codes_.Skip(kCodes.noData, most, &run)) return false;
      walk_.total += static_cast<uint32_t>(run) * 4 * walk_.blockSize;
      walk_.block += 4 * static_cast<uint32_t>(run);
      if (run > 0) continue;
    }
    int code = 0;
    if (!NextCode(&code)) return false;
    uint32_t length = walk_.Length();
    if (code == ZPF_OP_SUBSTITUTE) {
      uint32_t ones = 0;
      for (uint32_t left = length; left > 0;) {
        uint8_t flags = 0;
        if (!flags_.GetByte(&flags)) return false;
        uint32_t take = std::min<uint32_t>(left, 8);
        ones += kCodes.ones[flags & ((1u << take) - 1)];
        left -= take;
      }
      pendingSubstitutes_ = length - ones;
    } else if (code == ZPF_OP_LITERAL) {
      pendingLiterals_ = length;
    }
    walk_.Advance(code, 0);
  }
  StreamBytes& from = pendingSubstitutes_ > 0 ? substitutes_ : literals_;
  uint32_t& pending = pendingSubstitutes_ > 0 ? pendingSubstitutes_ : pendingLiterals_;
  if (!from.Take(buffer, std::min<size_t>(cap, pending), got) || *got == 0) return false;
  pending -= static_cast<uint32_t>(*got);
  return true;
}

bool StreamsReader::Read(uint8_t* buffer, size_t cap, size_t* got) {
  size_t done = 0;
  while (done < cap && phase_ != Phase::Done) {
    size_t piece = 0;
    switch (phase_) {
      case Phase::Head:
        piece = std::min<size_t>(cap - done, rawSize_[ZPF_STREAM_HEAD] - headGiven_);
        std::memcpy(buffer + done, head_ + headGiven_, piece);
        headGiven_ += piece;
        if (headGiven_ == rawSize_[ZPF_STREAM_HEAD]) phase_ = Phase::Bitmap;
        break;
      case Phase::Bitmap:
        if (!ReadBitmap(buffer + done, cap - done, &piece)) return false;
        break;
      case Phase::Data:
        if (!ReadData(buffer + done, cap - done, &piece)) return false;
        break;
      case Phase::Tail:
        if (!literals_.Take(buffer + done, cap - done, &piece)) return false;
        if (piece == 0) {
          // Bytes no block took.
          if (!literals_.Finish() || !substitutes_.Finish() || !codes_.Finish()) return false;
          phase_ = Phase::Done;
        }
        break;
      case Phase::Done:
        break;
    }
    done += piece;
  }
  *got = done;
  return true;
}

}  // namespace

struct BundleDecoderState {
  BundleEntry entry = {};
  const uint8_t* stored = nullptr;
  size_t storedUsed = 0;  // stored bytes consumed (Stored method)
  ZSTD_DStream* zstd = nullptr;
  ZSTD_inBuffer in = {nullptr, 0, 0};
  lzma_stream lzma = LZMA_STREAM_INIT;
  std::unique_ptr<StreamsReader> streams;  // ZpfStreams method
  bool frameEnded = false;
  uint64_t given = 0;  // resource bytes handed out
  uint32_t crc = 0;
  bool failed = false;

  ~BundleDecoderState() {
    ZSTD_freeDStream(zstd);
    lzma_end(&lzma);
  }
};

namespace {

// The state of the last decoder to finish on this thread. The next one
// takes it, with its zstd and LZMA2 decoders, their windows and the
// streams' buffers, rather than allocating them and touching their pages
// afresh for every resource (a fresh page costs the host more than
// decoding a few kilobytes into it).
thread_local bool spareGone = false;  // the thread is ending: keep nothing
struct SpareState {
  SpareState() = default;
  SpareState(const SpareState&) = delete;
  SpareState& operator=(const SpareState&) = delete;
  ~SpareState() { spareGone = true; }
  std::unique_ptr<BundleDecoderState> state;
};
thread_local SpareState spare;

std::unique_ptr<BundleDecoderState> TakeState() {
  if (!spareGone && spare.state != nullptr) return std::move(spare.state);
  return std::make_unique<BundleDecoderState>();
}

void KeepState(std::unique_ptr<BundleDecoderState> state) {
  if (state != nullptr && !spareGone && spare.state == nullptr) spare.state = std::move(state);
}

}  // namespace

BundleDecoder::BundleDecoder() = default;
BundleDecoder::~BundleDecoder() { KeepState(std::move(state)); }

namespace {

bool StartZstd(BundleDecoderState* s) {
  if (s->zstd == nullptr) s->zstd = NewZstdDecoder();
  // A frame that asks for a larger window than its resource needs is
  // refused rather than given the memory.
  if (s->zstd == nullptr || ZSTD_isError(ZSTD_DCtx_reset(s->zstd, ZSTD_reset_session_only)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(s->zstd, ZSTD_d_windowLogMax, BundleWindowLog(s->entry.size)))) {
    return false;
  }
  s->in = {s->stored, s->entry.storedSize, 0};
  return true;
}

// Up to `cap` bytes from the zstd frame; *got 0 at its end.
bool ReadZstd(BundleDecoderState* s, uint8_t* buffer, size_t cap, size_t* got) {
  *got = 0;
  if (s->frameEnded) return true;
  ZSTD_outBuffer out = {buffer, cap, 0};
  for (;;) {
    size_t inBefore = s->in.pos;
    size_t rest = ZSTD_decompressStream(s->zstd, &out, &s->in);
    if (ZSTD_isError(rest)) return false;
    *got = out.pos;
    if (rest == 0) {
      s->frameEnded = true;
      return s->in.pos == s->in.size;  // nothing may follow the frame
    }
    if (*got > 0) return true;
    if (s->in.pos == inBefore) return false;  // no progress: the frame is cut short
  }
}

// The dictionary comes from the resource's size, never from the stored
// bytes (a raw stream does not name one), so the memory stays bounded.
bool StartLzma2(BundleDecoderState* s) {
  lzma_options_lzma options = {};
  options.dict_size = BundleLzma2Dictionary(s->entry.size);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  s->lzma.allocator = &kLzmaMemory;
  if (lzma_raw_decoder(&s->lzma, filters) != LZMA_OK) return false;
  s->lzma.next_in = s->stored;
  s->lzma.avail_in = s->entry.storedSize;
  return true;
}

// Up to `cap` bytes from the LZMA2 stream; *got 0 at its end marker.
bool ReadLzma2(BundleDecoderState* s, uint8_t* buffer, size_t cap, size_t* got) {
  *got = 0;
  if (s->frameEnded) return true;
  s->lzma.next_out = buffer;
  s->lzma.avail_out = cap;
  for (;;) {
    size_t inBefore = s->lzma.avail_in;
    lzma_ret status = lzma_code(&s->lzma, LZMA_RUN);
    *got = cap - s->lzma.avail_out;
    if (status == LZMA_STREAM_END) {
      s->frameEnded = true;
      return s->lzma.avail_in == 0;  // nothing may follow the end marker
    }
    if (status != LZMA_OK) return false;
    if (*got > 0) return true;
    if (s->lzma.avail_in == inBefore) return false;  // no progress: the stream is cut short
  }
}

bool ReadStored(BundleDecoderState* s, uint8_t* buffer, size_t cap, size_t* got) {
  *got = std::min(cap, static_cast<size_t>(s->entry.storedSize) - s->storedUsed);
  if (*got > 0) std::memcpy(buffer, s->stored + s->storedUsed, *got);
  s->storedUsed += *got;
  return true;
}

}  // namespace

namespace {

// The decoder of an entry, by its method.
bool StartMethod(BundleDecoderState* s) {
  switch (s->entry.method) {
    case BundleMethod::Stored:
      return true;
    case BundleMethod::Zstd:
      return StartZstd(s);
    case BundleMethod::Lzma2:
      return StartLzma2(s);
    case BundleMethod::ZpfStreams:
      if (s->streams == nullptr) s->streams = std::make_unique<StreamsReader>();
      return s->streams->Start(s->stored, s->entry.storedSize, s->entry.size);
  }
  return false;
}

// The decoder of an entry; its stored bytes proved first when `prove`. A
// decoder that did not start reads nothing.
bool StartDecoder(BundleDecoder* decoder, const BundleView& view, const BundleEntry& entry, bool prove) {
  if (decoder->state == nullptr) decoder->state = TakeState();
  BundleDecoderState* s = decoder->state.get();
  s->entry = entry;
  s->stored = BundleStoredBytes(view, entry);
  s->storedUsed = 0;
  s->in = {nullptr, 0, 0};
  s->frameEnded = false;
  s->given = 0;
  s->crc = 0;
  s->failed = (prove && BundleCrc32(s->stored, entry.storedSize) != entry.storedCheck) || !StartMethod(s);
  return !s->failed;
}

}  // namespace

bool BundleDecodeStart(BundleDecoder* decoder, const BundleView& view, const BundleEntry& entry) {
  return StartDecoder(decoder, view, entry, true);
}

bool BundleDecodeHead(const BundleView& view, const BundleEntry& entry, uint8_t* buffer, size_t cap,
                      size_t* got) {
  *got = 0;
  BundleDecoder decoder;
  if (!StartDecoder(&decoder, view, entry, false)) return false;
  while (*got < cap) {
    size_t piece = 0;
    if (!BundleDecodeRead(&decoder, buffer + *got, cap - *got, &piece)) return false;
    if (piece == 0) break;
    *got += piece;
  }
  return true;
}

bool BundleDecodeRead(BundleDecoder* decoder, uint8_t* buffer, size_t cap, size_t* got) {
  *got = 0;
  BundleDecoderState* s = decoder->state.get();
  if (s == nullptr || s->failed) return false;
  if (cap == 0) return true;
  bool ok = false;
  switch (s->entry.method) {
    case BundleMethod::Stored:
      ok = ReadStored(s, buffer, cap, got);
      break;
    case BundleMethod::Zstd:
      ok = ReadZstd(s, buffer, cap, got);
      break;
    case BundleMethod::Lzma2:
      ok = ReadLzma2(s, buffer, cap, got);
      break;
    case BundleMethod::ZpfStreams:
      ok = s->streams->Read(buffer, cap, got);
      break;
  }
  s->given += *got;
  s->crc = BundleCrc32(buffer, *got, s->crc);
  // More than the resource's size is wrong as soon as it shows; too little,
  // or other bytes, at the end.
  if (!ok || s->given > s->entry.size ||
      (*got == 0 && (s->given != s->entry.size || s->crc != s->entry.check))) {
    s->failed = true;
    *got = 0;
    return false;
  }
  return true;
}

bool BundlePatchNewSize(const BundleView& view, const BundleEntry& entry, uint32_t* newSize) {
  *newSize = 0;
  if (view.version == BUNDLE_VERSION) {
    *newSize = entry.newSize;
    return true;
  }
  uint8_t head[ZPF_HEADER_SIZE];
  size_t got = 0;
  if (!BundleDecodeHead(view, entry, head, sizeof head, &got) || got < sizeof head) return false;
  ZPF_HEADER header;
  ZpfDecodeHeader(head, &header);
  *newSize = header.newSize;
  return true;
}

bool BundleDecodeAll(const BundleView& view, const BundleEntry& entry, std::vector<uint8_t>* bytes) {
  bytes->clear();
  BundleDecoder decoder;
  if (!BundleDecodeStart(&decoder, view, entry)) return false;
  // Grows with the bytes that come out, never with the size a table claims.
  uint8_t piece[64 * 1024];
  for (;;) {
    size_t got = 0;
    if (!BundleDecodeRead(&decoder, piece, sizeof piece, &got)) {
      bytes->clear();
      return false;
    }
    if (got == 0) return true;
    bytes->insert(bytes->end(), piece, piece + got);
  }
}

namespace {

// Nanoseconds, measured on x86-64 on the corpus's and the demo's patches,
// decoded whole from memory by a decoder kept from the last resource: zstd's
// time goes with the bytes it reads and a little with those it gives;
// LZMA2's only with those it reads, some forty times zstd's. Putting a
// patch back together from its streams costs about a nanosecond per block
// (four at a time where they are copies and literals) and more per flags
// byte (read twice, a block at a time).
constexpr double kZstdPerByte = 0.25;
constexpr double kZstdPerStoredByte = 1.5;
constexpr double kLzma2PerStoredByte = 62;
constexpr double kStreamsPerBlock = 1.1;
constexpr double kStreamsPerFlagsByte = 13;
constexpr double kDecoderStart = 1000;
// A patch in streams starts five decoders, each with its own tables and
// window, and walks its blocks twice: measured on the demo's two smallest
// such patches (20 and 44 KB), some 2 million instructions more than zstd
// alone for each, about 0.4 ms of processor time whatever the size.
constexpr double kStreamsStart = 400000;

double CodecNanos(BundleMethod method, uint64_t size, uint64_t storedSize) {
  switch (method) {
    case BundleMethod::Stored:
      return 0;
    case BundleMethod::Zstd:
      return kZstdPerByte * static_cast<double>(size) + kZstdPerStoredByte * static_cast<double>(storedSize) +
             kDecoderStart;
    case BundleMethod::Lzma2:
      return kLzma2PerStoredByte * static_cast<double>(storedSize) + kDecoderStart;
    case BundleMethod::ZpfStreams:
      break;
  }
  return 0;
}

}  // namespace

uint64_t BundleDecodeNanos(BundleMethod method, size_t size, const uint8_t* stored, size_t storedSize) {
  if (method != BundleMethod::ZpfStreams) return static_cast<uint64_t>(CodecNanos(method, size, storedSize));
  if (storedSize < BUNDLE_STREAMS_HEADER_SIZE) return 0;
  const uint8_t* methods = stored + 8 * ZPF_STREAM_COUNT;
  double nanos = kStreamsStart +
                 kStreamsPerBlock * 4 * static_cast<double>(Load32(stored + 4 * ZPF_STREAM_CODES)) +
                 kStreamsPerFlagsByte * static_cast<double>(Load32(stored + 4 * ZPF_STREAM_FLAGS));
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i) {
    if (methods[i] >= static_cast<uint8_t>(BundleMethod::ZpfStreams)) return 0;
    // The codes and flags are decoded twice.
    const int times = i == ZPF_STREAM_CODES || i == ZPF_STREAM_FLAGS ? 2 : 1;
    nanos += times * CodecNanos(static_cast<BundleMethod>(methods[i]), Load32(stored + 4 * i),
                                Load32(stored + 4 * (ZPF_STREAM_COUNT + i)));
  }
  return static_cast<uint64_t>(nanos);
}
