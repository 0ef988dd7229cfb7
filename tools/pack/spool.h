// Finished resources in their stored form, kept in a temporary file beside
// OUT until the utility is written: the pack holds none of them in memory,
// however many and large they are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bundle.h"

class Spool {
 public:
  Spool() = default;
  ~Spool();  // removes the file
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Creates the file beside outPath, exclusively, never through a link, and
  // guarded against interrupts. False with *error set.
  bool Open(const std::string& outPath, std::string* error);
  const std::string& Path() const { return path_; }

  // Stores a resource (BundleStore) and appends its stored form; *entry
  // describes it, its offset counting from the start of the spool. Many
  // threads may put at once; the encoding runs outside the lock. False with
  // *error set.
  bool Put(const BundleResource& resource, BundleEntry* entry, std::string* error);

  // Copies an entry's stored bytes into `out` in bounded pieces, proving them
  // against the entry's storedCheck on the way: a spool cut short or changed
  // since is refused. False with *error set.
  bool CopyTo(const BundleEntry& entry, FILE* out, std::string* error);

  // An entry's resource, decoded and proven against its checks.
  bool ReadResource(const BundleEntry& entry, std::vector<uint8_t>* bytes, std::string* error);

 private:
  bool Seek(uint64_t offset, std::string* error);

  FILE* file_ = nullptr;
  std::string path_;
  uint64_t end_ = 0;  // under lock_
  std::mutex lock_;
};
