// Writing the resource bundle (format in bundle.h).
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "platform/bundle.h"

namespace {

void Put32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Put64(std::vector<uint8_t>* out, uint64_t value) {
  Put32(out, static_cast<uint32_t>(value));
  Put32(out, static_cast<uint32_t>(value >> 32));
}

// zstd level 19 in a bare frame (no checksum, size or dictionary fields:
// the table carries the size and the checks), its window no larger than
// the reader allows for the size.
bool EncodeZstd(const uint8_t* bytes, size_t size, std::vector<uint8_t>* stored) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) return false;
  bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, BundleWindowLog(size))) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0));
  if (ok) {
    stored->resize(ZSTD_compressBound(size));
    size_t written = ZSTD_compress2(context, stored->data(), stored->size(), bytes, size);
    ok = !ZSTD_isError(written);
    stored->resize(ok ? written : 0);
  }
  ZSTD_freeCCtx(context);
  return ok;
}

// The stored form of each resource and its method: encoded on every core, as
// zstd level 19 takes about a second per megabyte; as it is where the method
// does not make it smaller.
void StoreAll(const BundleResource* resources, size_t count, std::vector<std::vector<uint8_t>>* stored,
              std::vector<BundleMethod>* methods) {
  stored->assign(count, {});
  methods->assign(count, BundleMethod::Stored);
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next++; i < count; i = next++) {
      const BundleResource& resource = resources[i];
      std::vector<uint8_t>& out = (*stored)[i];
      if (resource.method != BundleMethod::Stored &&
          BundleEncode(resource.method, resource.bytes, resource.size, &out) && out.size() < resource.size) {
        (*methods)[i] = resource.method;
      } else if (resource.size > 0) {
        out.assign(resource.bytes, resource.bytes + resource.size);
      } else {
        out.clear();
      }
    }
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

}  // namespace

bool BundleEncode(BundleMethod method, const uint8_t* bytes, size_t size, std::vector<uint8_t>* stored) {
  switch (method) {
    case BundleMethod::Stored:
      stored->assign(bytes, bytes + size);
      return true;
    case BundleMethod::Zstd:
      return EncodeZstd(bytes, size, stored);
  }
  return false;
}

bool BundleBuild(const BundleResource* resources, size_t count, std::vector<uint8_t>* out) {
  if (count > 0xFFFFFFFFull) return false;
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (size_t i = 0; i < count; ++i) {
    if (!seen.insert({resources[i].type, resources[i].id}).second) return false;
    if (resources[i].size > 0xFFFFFFFFull) return false;
  }
  std::vector<std::vector<uint8_t>> storedForms;
  std::vector<BundleMethod> methods;
  StoreAll(resources, count, &storedForms, &methods);
  std::vector<uint8_t> data;
  std::vector<uint8_t> table;
  for (size_t i = 0; i < count; ++i) {
    const BundleResource& resource = resources[i];
    const std::vector<uint8_t>& stored = storedForms[i];
    // Offsets are 32 bits wide.
    if (data.size() + stored.size() > 0xFFFFFFFFull) return false;
    uint32_t check = resource.size > 0 ? BundleCrc32(resource.bytes, resource.size) : 0;
    Put32(&table, resource.type);
    Put32(&table, resource.id);
    Put32(&table, static_cast<uint32_t>(data.size()));
    Put32(&table, static_cast<uint32_t>(stored.size()));
    Put32(&table, BundleCrc32(stored.data(), stored.size()));
    Put32(&table, static_cast<uint32_t>(methods[i]));
    Put32(&table, static_cast<uint32_t>(resource.size));
    Put32(&table, check);
    data.insert(data.end(), stored.begin(), stored.end());
  }
  uint64_t bundleSize = data.size() + table.size() + BUNDLE_TRAILER_SIZE;
  std::vector<uint8_t> trailer(BUNDLE_MAGIC, BUNDLE_MAGIC + sizeof BUNDLE_MAGIC);
  Put32(&trailer, BUNDLE_VERSION);
  Put32(&trailer, static_cast<uint32_t>(count));
  Put64(&trailer, bundleSize);
  Put32(&trailer, 0);
  Put32(&trailer, BundleCrc32(table.data(), table.size()));
  out->reserve(out->size() + static_cast<size_t>(bundleSize));
  out->insert(out->end(), data.begin(), data.end());
  out->insert(out->end(), table.begin(), table.end());
  out->insert(out->end(), trailer.begin(), trailer.end());
  return true;
}
