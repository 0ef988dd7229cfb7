// Giving back a resource's bytes from their stored form (format in bundle.h).
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "platform/bundle.h"

struct BundleDecoderState {
  BundleEntry entry = {};
  const uint8_t* stored = nullptr;
  size_t storedUsed = 0;  // stored bytes consumed (Stored method)
  ZSTD_DStream* zstd = nullptr;
  ZSTD_inBuffer in = {nullptr, 0, 0};
  lzma_stream lzma = LZMA_STREAM_INIT;
  bool frameEnded = false;
  uint64_t given = 0;  // resource bytes handed out
  uint32_t crc = 0;
  bool failed = false;

  ~BundleDecoderState() {
    ZSTD_freeDStream(zstd);
    lzma_end(&lzma);
  }
};

BundleDecoder::BundleDecoder() = default;
BundleDecoder::~BundleDecoder() = default;

namespace {

bool StartZstd(BundleDecoderState* s) {
  s->zstd = ZSTD_createDStream();
  if (s->zstd == nullptr) return false;
  // A frame that asks for a larger window than its resource needs is
  // refused rather than given the memory.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(s->zstd, ZSTD_d_windowLogMax, BundleWindowLog(s->entry.size)))) {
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

// The decoder of an entry; its stored bytes proved first when `prove`.
bool StartDecoder(BundleDecoder* decoder, const BundleView& view, const BundleEntry& entry, bool prove) {
  decoder->state = std::make_unique<BundleDecoderState>();
  BundleDecoderState* s = decoder->state.get();
  s->entry = entry;
  s->stored = BundleStoredBytes(view, entry);
  if (prove && BundleCrc32(s->stored, entry.storedSize) != entry.storedCheck) return false;
  switch (entry.method) {
    case BundleMethod::Stored:
      return true;
    case BundleMethod::Zstd:
      return StartZstd(s);
    case BundleMethod::Lzma2:
      return StartLzma2(s);
  }
  return false;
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
