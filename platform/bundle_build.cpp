// Writing the resource bundle (format in bundle.h).
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "platform/bundle.h"
#include "zpf/format.h"
#include "zpf/streams.h"

namespace {

void Put32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Put64(std::vector<uint8_t>* out, uint64_t value) {
  Put32(out, static_cast<uint32_t>(value));
  Put32(out, static_cast<uint32_t>(value >> 32));
}

// One bare zstd frame (no checksum, size or dictionary fields: the table
// carries the size and the checks) in a window of 2^windowLog.
bool ZstdFrame(const uint8_t* bytes, size_t size, int level, int windowLog, bool longRepeats,
               std::vector<uint8_t>* frame) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) return false;
  bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog)) &&
            (!longRepeats ||
             !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1))) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0));
  if (ok) {
    frame->resize(ZSTD_compressBound(size));
    size_t written = ZSTD_compress2(context, frame->data(), frame->size(), bytes, size);
    ok = !ZSTD_isError(written);
    frame->resize(ok ? written : 0);
  }
  ZSTD_freeCCtx(context);
  return ok;
}

// zstd level 19 in a bare frame, without the search for long repeats.
bool EncodeZstd(const uint8_t* bytes, size_t size, int windowLog, std::vector<uint8_t>* stored) {
  return ZstdFrame(bytes, size, 19, windowLog, false, stored);
}

// LZMA2 at its strongest preset, in a raw stream (the table carries the
// sizes and checks, the reader knows the dictionary), one literal context bit
// and no position bits: ZPF patches are mostly bit-packed codes and bytes
// with no alignment, which those suit best (about 0.8% smaller on patches
// than the defaults).
bool EncodeLzma2(const uint8_t* bytes, size_t size, uint32_t dictionary, std::vector<uint8_t>* stored) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) return false;
  options.dict_size = dictionary;
  options.lc = 1;
  options.lp = 0;
  options.pb = 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // LZMA2 stores incompressible chunks as they are, with a few bytes each.
  stored->resize(size + size / 1024 + 64);
  size_t written = 0;
  bool ok = lzma_raw_buffer_encode(filters, nullptr, bytes, size, stored->data(), &written, stored->size()) ==
            LZMA_OK;
  stored->resize(ok ? written : 0);
  return ok;
}

// What a stored form costs: its bytes, and BUNDLE_STREAMS_MIN_GAIN bytes
// for each millisecond its decoding takes.
double Cost(uint64_t size, uint64_t nanos) {
  return static_cast<double>(size) +
         static_cast<double>(nanos) * static_cast<double>(BUNDLE_STREAMS_MIN_GAIN) / 1e6;
}

// True when `slower` is worth its decoding time against `faster`: at least
// BUNDLE_STREAMS_MIN_GAIN bytes saved per millisecond added.
bool Pays(uint64_t fasterSize, uint64_t fasterNanos, uint64_t slowerSize, uint64_t slowerNanos) {
  return slowerSize < fasterSize && Cost(slowerSize, slowerNanos) <= Cost(fasterSize, fasterNanos);
}

// One stream of a patch in the smallest of its stored forms that pays for
// its decoding time; *method says which. The codes and flags are decoded
// twice.
bool EncodeStream(const std::vector<uint8_t>& bytes, int times, std::vector<uint8_t>* stored,
                  BundleMethod* method) {
  *method = BundleMethod::Stored;
  stored->assign(bytes.begin(), bytes.end());
  if (bytes.empty()) return true;
  const int windowLog = BundleStreamWindowLog(bytes.size());
  std::vector<uint8_t> zstd;
  std::vector<uint8_t> lzma2;
  if (!EncodeZstd(bytes.data(), bytes.size(), windowLog, &zstd) ||
      !EncodeLzma2(bytes.data(), bytes.size(), std::max(uint32_t{1} << windowLog, 4096u), &lzma2))
    return false;
  auto nanos = [&](BundleMethod m, const std::vector<uint8_t>& form) {
    return times * BundleDecodeNanos(m, bytes.size(), form.data(), form.size());
  };
  if (Pays(stored->size(), 0, zstd.size(), nanos(BundleMethod::Zstd, zstd))) {
    stored->swap(zstd);
    *method = BundleMethod::Zstd;
  }
  if (Pays(stored->size(), nanos(*method, *stored), lzma2.size(), nanos(BundleMethod::Lzma2, lzma2))) {
    stored->swap(lzma2);
    *method = BundleMethod::Lzma2;
  }
  return true;
}

// A patch as its streams, each stored on its own (format in bundle.h);
// false for bytes that do not split.
bool EncodeStreams(const uint8_t* bytes, size_t size, std::vector<uint8_t>* stored) {
  std::vector<uint8_t> streams[ZPF_STREAM_COUNT];
  if (!ZpfSplitStreams(bytes, size, streams)) return false;
  std::vector<uint8_t> forms[ZPF_STREAM_COUNT];
  BundleMethod methods[ZPF_STREAM_COUNT] = {};
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i)
    if (!EncodeStream(streams[i], i == ZPF_STREAM_CODES || i == ZPF_STREAM_FLAGS ? 2 : 1, &forms[i],
                      &methods[i]))
      return false;
  stored->clear();
  for (const std::vector<uint8_t>& stream : streams) Put32(stored, static_cast<uint32_t>(stream.size()));
  for (const std::vector<uint8_t>& form : forms) Put32(stored, static_cast<uint32_t>(form.size()));
  for (BundleMethod method : methods) stored->push_back(static_cast<uint8_t>(method));
  stored->resize(stored->size() + 2);
  for (const std::vector<uint8_t>& form : forms) stored->insert(stored->end(), form.begin(), form.end());
  return true;
}

// The stored form of each resource and its entry: encoded on every core, as
// zstd level 19 takes about a second per megabyte (LZMA2, where asked, half
// a second more).
void StoreAll(const BundleResource* resources, size_t count, std::vector<std::vector<uint8_t>>* stored,
              std::vector<BundleEntry>* entries) {
  stored->assign(count, {});
  entries->assign(count, {});
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next++; i < count; i = next++) BundleStore(resources[i], &(*stored)[i], &(*entries)[i]);
  };
  // Threads only where there is enough to share: starting one costs more
  // than compressing a few kilobytes.
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += resources[i].size;
  size_t threads =
      total < (256u << 10) ? 1 : std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
}

void PutEntry(std::vector<uint8_t>* table, const BundleEntry& entry) {
  for (uint32_t word : {entry.type, entry.id, entry.offset, entry.storedSize, entry.storedCheck,
                        static_cast<uint32_t>(entry.method), entry.size, entry.check, entry.newSize})
    Put32(table, word);
}

}  // namespace

bool BundleZstdFrame(const uint8_t* bytes, size_t size, int level, bool longRepeats,
                     std::vector<uint8_t>* frame) {
  return ZstdFrame(bytes, size, level, BundleWindowLog(size), longRepeats, frame);
}

bool BundleEncode(BundleMethod method, const uint8_t* bytes, size_t size, std::vector<uint8_t>* stored) {
  switch (method) {
    case BundleMethod::Stored:
      stored->assign(bytes, bytes + size);
      return true;
    case BundleMethod::Zstd:
      return EncodeZstd(bytes, size, BundleWindowLog(size), stored);
    case BundleMethod::Lzma2:
      return EncodeLzma2(bytes, size, BundleLzma2Dictionary(size), stored);
    case BundleMethod::ZpfStreams:
      return EncodeStreams(bytes, size, stored);
  }
  return false;
}

namespace {

// True when stored bytes decode to exactly the resource: a split that the
// reader would rebuild otherwise is never shipped.
bool DecodesBack(BundleMethod method, const std::vector<uint8_t>& stored, const uint8_t* bytes, size_t size) {
  const BundleView view = {stored.data(), stored.size(), 0, nullptr, 0, BUNDLE_VERSION};
  const BundleEntry entry = {0,
                             0,
                             0,
                             static_cast<uint32_t>(stored.size()),
                             BundleCrc32(stored.data(), stored.size()),
                             method,
                             static_cast<uint32_t>(size),
                             BundleCrc32(bytes, size)};
  std::vector<uint8_t> back;
  return BundleDecodeAll(view, entry, &back) && back.size() == size &&
         std::equal(back.begin(), back.end(), bytes);
}

// The method and form a resource is stored in: its own method's where that
// is smaller than the bytes; for LZMA2 only where it beats zstd's by its
// margin, zstd's otherwise.
BundleMethod ChooseWhole(const BundleResource& resource, BundleMethod method, std::vector<uint8_t>* stored) {
  std::vector<uint8_t> zstd;
  if (method == BundleMethod::Lzma2 &&
      BundleEncode(BundleMethod::Zstd, resource.bytes, resource.size, &zstd)) {
    bool pays = BundleEncode(method, resource.bytes, resource.size, stored) &&
                stored->size() + zstd.size() / BUNDLE_LZMA2_MIN_GAIN <= zstd.size();
    if (!pays) {
      stored->swap(zstd);
      method = BundleMethod::Zstd;
    }
  } else if (method == BundleMethod::Stored || !BundleEncode(method, resource.bytes, resource.size, stored)) {
    return BundleMethod::Stored;
  }
  return stored->size() < resource.size ? method : BundleMethod::Stored;
}

// A patch in the form that costs least (Cost): as it is, zstd, LZMA2 or
// streams; so a slower form only where it saves BUNDLE_STREAMS_MIN_GAIN
// bytes for each millisecond it adds.
BundleMethod ChooseStreams(const BundleResource& resource, std::vector<uint8_t>* stored) {
  BundleMethod method = BundleMethod::Stored;
  stored->assign(resource.bytes, resource.bytes + resource.size);
  double cost = Cost(stored->size(), 0);
  std::vector<uint8_t> form;
  for (BundleMethod other : {BundleMethod::Zstd, BundleMethod::Lzma2, BundleMethod::ZpfStreams}) {
    if (!BundleEncode(other, resource.bytes, resource.size, &form)) continue;
    const double otherCost =
        Cost(form.size(), BundleDecodeNanos(other, resource.size, form.data(), form.size()));
    if (otherCost >= cost || form.size() >= resource.size) continue;
    if (other == BundleMethod::ZpfStreams && !DecodesBack(other, form, resource.bytes, resource.size))
      continue;
    method = other;
    cost = otherCost;
    stored->swap(form);
  }
  return method;
}

// What a ZPF patch's header says the file it makes will take; 0 for
// bytes that do not begin with one.
uint32_t PatchNewSize(const uint8_t* bytes, size_t size) {
  if (size < ZPF_HEADER_SIZE) return 0;
  ZPF_HEADER header;
  ZpfDecodeHeader(bytes, &header);
  return std::memcmp(header.magic, "ZPF", 4) == 0 ? header.newSize : 0;
}

BundleMethod Choose(const BundleResource& resource, std::vector<uint8_t>* stored) {
  if (resource.method == BundleMethod::ZpfStreams) return ChooseStreams(resource, stored);
  return ChooseWhole(resource, resource.method, stored);
}

}  // namespace

void BundleStore(const BundleResource& resource, std::vector<uint8_t>* stored, BundleEntry* entry) {
  *entry = {};
  entry->type = resource.type;
  entry->id = resource.id;
  entry->method = Choose(resource, stored);
  if (entry->method == BundleMethod::Stored) {
    stored->clear();
    if (resource.size > 0) stored->assign(resource.bytes, resource.bytes + resource.size);
  }
  entry->storedSize = static_cast<uint32_t>(stored->size());
  entry->storedCheck = BundleCrc32(stored->data(), stored->size());
  entry->size = static_cast<uint32_t>(resource.size);
  entry->check = resource.size > 0 ? BundleCrc32(resource.bytes, resource.size) : 0;
  entry->newSize = PatchNewSize(resource.bytes, resource.size);
}

uint64_t BundleStoredSize(BundleMethod method, const uint8_t* bytes, size_t size) {
  if (size > 0xFFFFFFFFull) return size;
  // A planner's trial layouts carry no header and never split; what they
  // will be stored in at last is mostly streams, which LZMA2 where it saves
  // 1/BUNDLE_LZMA2_MIN_GAIN of zstd's bytes measures better than zstd alone,
  // whatever the decoding time.
  std::vector<uint8_t> streams[ZPF_STREAM_COUNT];
  if (method == BundleMethod::ZpfStreams && !ZpfSplitStreams(bytes, size, streams))
    method = BundleMethod::Lzma2;
  std::vector<uint8_t> stored;
  BundleEntry entry;
  BundleStore({0, 0, bytes, size, method}, &stored, &entry);
  return entry.storedSize;
}

bool BundleTail(BundleEntry* entries, size_t count, std::vector<uint8_t>* tail) {
  tail->clear();
  if (count > 0xFFFFFFFFull) return false;
  std::set<std::pair<uint32_t, uint32_t>> seen;
  uint64_t dataSize = 0;
  std::vector<uint8_t> table;
  for (size_t i = 0; i < count; ++i) {
    if (!seen.insert({entries[i].type, entries[i].id}).second) return false;
    // Offsets are 32 bits wide.
    if (dataSize + entries[i].storedSize > 0xFFFFFFFFull) return false;
    entries[i].offset = static_cast<uint32_t>(dataSize);
    dataSize += entries[i].storedSize;
    PutEntry(&table, entries[i]);
  }
  uint64_t bundleSize = dataSize + table.size() + BUNDLE_TRAILER_SIZE;
  tail->swap(table);
  tail->insert(tail->end(), BUNDLE_MAGIC, BUNDLE_MAGIC + sizeof BUNDLE_MAGIC);
  Put32(tail, BUNDLE_VERSION);
  Put32(tail, static_cast<uint32_t>(count));
  Put64(tail, bundleSize);
  Put32(tail, 0);
  Put32(tail, BundleCrc32(tail->data(), count * BUNDLE_ENTRY_SIZE));
  return true;
}

bool BundleBuild(const BundleResource* resources, size_t count, std::vector<uint8_t>* out) {
  if (count > 0xFFFFFFFFull) return false;
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (size_t i = 0; i < count; ++i) {
    if (!seen.insert({resources[i].type, resources[i].id}).second) return false;
    if (resources[i].size > 0xFFFFFFFFull) return false;
  }
  std::vector<std::vector<uint8_t>> storedForms;
  std::vector<BundleEntry> entries;
  StoreAll(resources, count, &storedForms, &entries);
  std::vector<uint8_t> tail;
  if (!BundleTail(entries.data(), count, &tail)) return false;
  size_t dataSize = 0;
  for (const std::vector<uint8_t>& stored : storedForms) dataSize += stored.size();
  out->reserve(out->size() + dataSize + tail.size());
  for (const std::vector<uint8_t>& stored : storedForms)
    out->insert(out->end(), stored.begin(), stored.end());
  out->insert(out->end(), tail.begin(), tail.end());
  return true;
}
