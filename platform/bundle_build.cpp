// Writing the resource bundle (format in bundle.h).
#include <lzma.h>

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

// LZMA2 at its strongest setting ("9e"), with the dictionary the reader
// derives from the size.
bool EncodeLzma(const uint8_t* bytes, size_t size, std::vector<uint8_t>* stored) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME) != 0) return false;
  options.dict_size = BundleLzmaDictSize(size);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // LZMA2 stores a chunk that does not shrink as it is, 3 bytes of header
  // for every 64 KiB at most, and ends with one byte.
  size_t bound = size + size / 1024 + 64;
  stored->resize(bound);
  size_t written = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, bytes, size, stored->data(), &written, bound) != LZMA_OK) {
    stored->clear();
    return false;
  }
  stored->resize(written);
  return true;
}

// The stored form of each resource and its method: encoded on every core, as
// LZMA2 at its strongest takes about a second per megabyte; as it is where
// the method does not make it smaller.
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
    case BundleMethod::Lzma:
      return EncodeLzma(bytes, size, stored);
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
