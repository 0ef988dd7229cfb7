// Giving back a resource's bytes from their stored form (format in bundle.h).
#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "platform/bundle.h"

struct BundleDecoderState {
  BundleEntry entry = {};
  const uint8_t* stored = nullptr;
  size_t storedUsed = 0;  // stored bytes consumed (Stored method)
  lzma_stream lzma = LZMA_STREAM_INIT;
  bool lzmaOpen = false;
  bool streamEnded = false;
  uint64_t given = 0;  // resource bytes handed out
  uint32_t crc = 0;
  bool failed = false;

  ~BundleDecoderState() {
    if (lzmaOpen) lzma_end(&lzma);
  }
};

BundleDecoder::BundleDecoder() = default;
BundleDecoder::~BundleDecoder() = default;

namespace {

bool StartLzma(BundleDecoderState* s) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 0) != 0) return false;
  options.dict_size = BundleLzmaDictSize(s->entry.size);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_decoder(&s->lzma, filters) != LZMA_OK) return false;
  s->lzmaOpen = true;
  s->lzma.next_in = s->stored;
  s->lzma.avail_in = s->entry.storedSize;
  return true;
}

// Up to `cap` bytes from the LZMA2 stream; *got 0 at its end.
bool ReadLzma(BundleDecoderState* s, uint8_t* buffer, size_t cap, size_t* got) {
  *got = 0;
  if (s->streamEnded) return true;
  s->lzma.next_out = buffer;
  s->lzma.avail_out = cap;
  for (;;) {
    size_t inBefore = s->lzma.avail_in;
    // LZMA_FINISH: the stored bytes are all there is, so a stream without
    // its end is an error rather than a wait for more.
    lzma_ret ret = lzma_code(&s->lzma, LZMA_FINISH);
    *got = cap - s->lzma.avail_out;
    if (ret == LZMA_STREAM_END) {
      s->streamEnded = true;
      return s->lzma.avail_in == 0;  // nothing may follow the stream's end
    }
    if (ret != LZMA_OK) return false;
    if (*got > 0) return true;
    if (s->lzma.avail_in == inBefore) return false;  // no progress: cut short
  }
}

bool ReadStored(BundleDecoderState* s, uint8_t* buffer, size_t cap, size_t* got) {
  *got = std::min(cap, static_cast<size_t>(s->entry.storedSize) - s->storedUsed);
  if (*got > 0) std::memcpy(buffer, s->stored + s->storedUsed, *got);
  s->storedUsed += *got;
  return true;
}

}  // namespace

bool BundleDecodeStart(BundleDecoder* decoder, const BundleView& view, const BundleEntry& entry) {
  decoder->state = std::make_unique<BundleDecoderState>();
  BundleDecoderState* s = decoder->state.get();
  s->entry = entry;
  s->stored = BundleStoredBytes(view, entry);
  if (BundleCrc32(s->stored, entry.storedSize) != entry.storedCheck) return false;
  switch (entry.method) {
    case BundleMethod::Stored:
      return true;
    case BundleMethod::Lzma:
      return StartLzma(s);
  }
  return false;
}

bool BundleDecodeRead(BundleDecoder* decoder, uint8_t* buffer, size_t cap, size_t* got) {
  *got = 0;
  BundleDecoderState* s = decoder->state.get();
  if (s == nullptr || s->failed) return false;
  if (cap == 0) return true;
  bool ok = s->entry.method == BundleMethod::Stored ? ReadStored(s, buffer, cap, got)
                                                    : ReadLzma(s, buffer, cap, got);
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
