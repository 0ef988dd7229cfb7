// Reading, checking and packing an update package.
#include "tools/pack/package.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "phases/catalogue.h"
#include "platform/bundle.h"
#include "platform/memory.h"
#include "platform/tool_host.h"
#include "zpf/format.h"

namespace {

// Identifiers above this make a name bad; the parse below checks it after each digit, so `value`
// never grows past 655359 and cannot overflow.
constexpr unsigned long kMaxIdentifier = 65535;

// The identifier a file name begins with. 0 when it begins with no digit
// (not a resource); -1 for a bad name: digits that run into other characters
// than a dot, or an identifier outside 1 to 65535.
long IdentifierOf(const std::string& name) {
  size_t digits = 0;
  unsigned long value = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
    value = value * 10 + static_cast<unsigned long>(name[digits] - '0');
    // Example: "70000.zpf" reaches 7000, then 70000 at the fifth digit and returns -1 before
    // reading further.
    if (value > kMaxIdentifier) return -1;
    ++digits;
  }
  if (digits == 0) return 0;
  // A name of digits alone, such as "1000", is accepted; "12a.zpf" stops at 'a' and is bad.
  if (digits < name.size() && name[digits] != '.') return -1;
  // Leading zeros are allowed ("007.zpf" gives 7), but a name whose digits are all zero ("0.zpf")
  // is bad.
  if (value == 0) return -1;
  return static_cast<long>(value);
}

// Linear scan of ScriptCatalogue; this decides both the ".cmd" file name and whether the ZPF
// checks are skipped.
bool IsScript(uint32_t id) {
  for (const CatalogueEntry& entry : ScriptCatalogue)
    if (uint32_t(entry.ResourceId) == id) return true;
  return false;
}

// The patch file name an entry's patch is exported to: the file name
// without folder and extension, in upper case for comparison.
std::string PatchFileKey(const char* name) {
  std::string base = name;
  // The folder is stripped first, so a dot in a folder name is never taken for the extension.
  size_t slash = base.find_last_of("\\/");
  if (slash != std::string::npos) base.erase(0, slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) base.erase(dot);
  // Example: "bin/Main.dll" gives "MAIN"; "a.txt" and "A.dat" both give "A" and so would collide.
  for (char& c : base) c = char(toupper(static_cast<unsigned char>(c)));
  return base;
}

// Why a patch is no usable ZPF file; "" when it is. Only its header is read.
std::string PatchFault(const PackageResource& resource) {
  // A spooled resource keeps only its head, a held one still has all its bytes.
  const std::vector<uint8_t>& head = resource.spooled ? resource.head : resource.bytes;
  const uint64_t size = ResourceSize(resource);
  // Both lengths are checked because decoding reads ZPF_HEADER_SIZE bytes from `head`, while
  // `size` is the resource's full length.
  if (size < ZPF_HEADER_SIZE || head.size() < ZPF_HEADER_SIZE)
    return "holds " + std::to_string(size) + " bytes, less than a ZPF header (128)";
  ZPF_HEADER header;
  ZpfDecodeHeader(head.data(), &header);
  // Four bytes are compared, so the terminating zero of "ZPF" must follow the letters; likewise
  // five bytes for "1.50".
  if (memcmp(header.magic, "ZPF", 4) != 0) return "is no ZPF patch (its first bytes are not \"ZPF\")";
  if (memcmp(header.version, "1.50", 5) != 0) return "is a ZPF patch of another version than 1.50";
  // The limits are judged against the whole resource size, not just the header bytes held.
  if (!ZpfHeaderWithinLimits(header, size))
    return "has a ZPF header beyond the engine's limits (block size, comment or control area)";
  if (header.passwordCrc != 0) return "is protected by a password, which the utility cannot give";
  return "";
}

// Deleter for unique_ptr; the close result is dropped.
struct FileCloser {
  void operator()(FILE* file) const { (void)fclose(file); }  // files read, or given up
};

// Writes all bytes and closes the stream; false with *error set.
bool WriteAndClose(FILE* file, const std::vector<uint8_t>& bytes, std::string* error) {
  errno = 0;
  bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (!written) *error = std::strerror(errno);
  // The stream is closed even after a failed write; a close error replaces the message only when
  // the write itself succeeded, so the first error is the one reported.
  if (fclose(file) != 0 && written) {
    *error = std::strerror(errno);
    written = false;
  }
  return written;
}

// Advises the whole pages within a buffer that the host may back with large
// pages: memory that is new to the process is slow to be handed out a page
// at a time.
void AdviseLargePages(uint8_t* start, size_t bytes) {
  constexpr uintptr_t kLargePage = uintptr_t(2) << 20;
  const uintptr_t at = reinterpret_cast<uintptr_t>(start);
  // `first` rounds the start up to a 2 MiB boundary and `end` rounds the end down. Example: a
  // buffer at 1 MiB of 6 MiB gives first 2 MiB, end 6 MiB, so 4 MiB are advised; a buffer spanning
  // no whole aligned page gets no advice.
  const uintptr_t first = (at + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (at + bytes) & ~(kLargePage - 1);
  if (end > first) PlatformAdviseLargePages(start + (first - at), end - first);
}

}  // namespace

// Returns 1 so a caller can `return Fail(...)` as an exit status.
int Fail(const std::string& message) {
  std::fprintf(stderr, "mendra-pack: %s\n", message.c_str());
  return 1;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                   bool largePages) {
  // A FIFO or a device is refused, never waited on or read without end.
  std::unique_ptr<FILE, FileCloser> file(PlatformOpenRegularFile(path, error));
  if (!file) return false;
  // Reserved up front: growing by doubling would hold up to three times a
  // large file for a moment.
  uint64_t size = 0;
  (void)PlatformPathKind(path.c_str(), &size);
  bytes->clear();
  bytes->reserve(size_t(size));
  // Advised before any byte is copied in, so the pages are first touched after the advice.
  if (largePages) AdviseLargePages(bytes->data(), bytes->capacity());
  uint8_t chunk[1 << 16];
  size_t got;
  // Reads in 64 KiB chunks until fread returns 0, so a file that grew since its size was taken is
  // still read whole.
  while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0)
    bytes->insert(bytes->end(), chunk, chunk + got);
  // fread returning 0 means either end of file or an error; ferror tells them apart.
  if (ferror(file.get()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

const char* CatalogueNameOf(uint32_t id) {
  for (const CatalogueEntry& entry : FileCatalogue)
    if (uint32_t(entry.ResourceId) == id) return entry.Name;
  for (const CatalogueEntry& entry : ScriptCatalogue)
    if (uint32_t(entry.ResourceId) == id) return entry.Name;
  return nullptr;
}

std::string ResourceFileName(uint32_t id) { return std::to_string(id) + (IsScript(id) ? ".cmd" : ".zpf"); }

// Folders and names without an identifier are skipped with a note; a bad name, a duplicate or a
// read failure stops the whole read.
bool ReadPackageFolder(const std::string& folder, Package* package) {
  std::vector<FolderEntry> entries;
  std::string error;
  if (!PlatformListFolder(folder, &entries, &error)) {
    Fail("cannot read folder '" + folder + "': " + error);
    return false;
  }
  for (const FolderEntry& entry : entries) {
    if (entry.kind == PathKind::Folder) {
      std::fprintf(stderr, "mendra-pack: skipping folder '%s'\n", entry.name.c_str());
      continue;
    }
    long id = IdentifierOf(entry.name);
    if (id == 0) {
      std::fprintf(stderr, "mendra-pack: skipping '%s': its name has no identifier\n", entry.name.c_str());
      continue;
    }
    if (id < 0) {
      Fail("bad name '" + entry.name +
           "': a resource file is named by its identifier (1 to 65535), then a dot or nothing");
      return false;
    }
    uint32_t key = uint32_t(id);
    // Checked before operator[] below, which would insert the key. Example: "1000.zpf" and
    // "01000.bak" both give 1000.
    if (package->count(key) != 0) {
      Fail("duplicate identifier " + std::to_string(id) + ": '" + (*package)[key].file + "' and '" +
           entry.name + "'");
      return false;
    }
    // The entry is inserted before its file is read, so on a read failure it stays in the package
    // with empty bytes.
    PackageResource& resource = (*package)[key];
    resource.file = entry.name;
    if (!ReadWholeFile(folder + "/" + entry.name, &resource.bytes, &error)) {
      Fail("cannot read '" + folder + "/" + entry.name + "': " + error);
      return false;
    }
  }
  return true;
}

std::vector<std::string> CheckPackage(const Package& package) {
  std::vector<std::string> faults;
  std::map<std::string, uint32_t> patchFiles;  // patch file key -> identifier
  for (const auto& [id, resource] : package) {
    const char* name = CatalogueNameOf(id);
    if (name == nullptr) {
      faults.push_back("'" + resource.file + "': identifier " + std::to_string(id) +
                       " is in neither catalogue (mendra-pack --list shows them)");
      continue;
    }
    // Scripts take part in neither the ZPF check nor the patch file clash check.
    if (IsScript(id)) continue;
    std::string fault = PatchFault(resource);
    if (!fault.empty()) faults.push_back("'" + resource.file + "' (" + name + "): " + fault);
    // Even a faulty patch is registered, so a clash is still reported; emplace keeps the first
    // identifier, which is the lowest since the map iterates in identifier order.
    auto [other, fresh] = patchFiles.emplace(PatchFileKey(name), id);
    if (!fresh) {
      faults.push_back("'" + package.at(other->second).file + "' and '" + resource.file +
                       "': " + CatalogueNameOf(other->second) + " and " + name +
                       " would share the patch file " + other->first + ".PAT");
    }
  }
  // Every catalogued non-script resource reaches the emplace above, so an empty map means the
  // package carries no file patch at all.
  if (patchFiles.empty()) faults.push_back("no file patch: the utility refuses a package that carries none");
  // Each script in the catalogue must be present, whatever else the package holds.
  for (const CatalogueEntry& script : ScriptCatalogue) {
    if (package.count(uint32_t(script.ResourceId)) == 0)
      faults.push_back("'" + ResourceFileName(uint32_t(script.ResourceId)) + "' is missing: the script " +
                       script.Name + " is part of every package");
  }
  return faults;
}

bool ReportPackageFaults(const Package& package, const std::string& source) {
  std::vector<std::string> faults = CheckPackage(package);
  for (const std::string& fault : faults) Fail(fault);
  if (faults.empty()) return true;
  // Every fault is printed first, then one summary such as "2 faults in the package ...".
  Fail(std::to_string(faults.size()) + (faults.size() == 1 ? " fault" : " faults") + " in the package " +
       source + ": the utility could not use it; nothing written");
  return false;
}

bool WritePackageFolder(const std::string& folder, const Package& package, Spool* spool) {
  std::vector<FolderEntry> entries;
  std::string error;
  PathKind kind = PlatformPathKind(folder.c_str());
  // Only a missing folder is created; any other existing path goes on to be listed.
  if (kind == PathKind::Missing && !PlatformMakeFolder(folder, &error)) {
    Fail("cannot create package folder '" + folder + "': " + error);
    return false;
  }
  if (!PlatformListFolder(folder, &entries, &error) || !entries.empty()) {
    // A listing failure sets `error`, so a non-empty error means it could not be read; an empty
    // one means the listing worked but found entries.
    Fail("package folder '" + folder + "' " + (error.empty() ? "is not empty" : "cannot be read: " + error));
    return false;
  }
  for (const auto& [id, resource] : package) {
    std::string path = folder + "/" + ResourceFileName(id);
    std::vector<uint8_t> spooled;
    // A spooled resource is read back from the spool into a buffer for this file only, then
    // written from there.
    if (resource.spooled && !spool->ReadResource(resource.stored, &spooled, &error)) {
      Fail("cannot write '" + path + "': " + error);
      return false;
    }
    // Each file is made new: a link planted meanwhile is not written through.
    FILE* file = PlatformCreateNewFile(path, &error);
    // A null file short-circuits before WriteAndClose; files written earlier stay in the folder
    // when a later one fails.
    if (file == nullptr || !WriteAndClose(file, resource.spooled ? spooled : resource.bytes, &error)) {
      Fail("cannot write '" + path + "': " + error);
      return false;
    }
  }
  return true;
}

uint64_t ResourceSize(const PackageResource& resource) {
  return resource.spooled ? resource.stored.size : resource.bytes.size();
}

bool SpoolResource(uint32_t id, PackageResource* resource, Spool* spool, std::string* error) {
  // Spooling twice is harmless: a spooled resource is left as it is.
  if (resource->spooled) return true;
  // zstd, or LZMA2 or a patch's streams where they are enough smaller to be
  // worth their slower decoding.
  BundleResource bundled{PACKAGE_RESOURCE_TYPE, id, resource->bytes.data(), resource->bytes.size(),
                         BundleMethod::ZpfStreams};
  // On failure nothing is changed, so the resource still holds its bytes and is not marked
  // spooled.
  if (!spool->Put(bundled, &resource->stored, error)) return false;
  // Keeps up to ZPF_HEADER_SIZE bytes so PatchFault can still check the header after the bytes are
  // gone.
  resource->head.assign(resource->bytes.begin(),
                        resource->bytes.begin() + std::min<ptrdiff_t>(ptrdiff_t(resource->bytes.size()),
                                                                      ptrdiff_t(ZPF_HEADER_SIZE)));
  // Swapping with an empty vector frees the capacity too, which clear() would keep.
  std::vector<uint8_t>().swap(resource->bytes);
  resource->spooled = true;
  return true;
}

bool SpoolPackage(Package* package, Spool* spool, unsigned threads) {
  // The work list is built before any thread starts, so the map is never changed while workers
  // run; the pointers stay valid because std::map elements do not move.
  std::vector<std::pair<uint32_t, PackageResource*>> work;
  for (auto& [id, resource] : *package)
    if (!resource.spooled) work.emplace_back(id, &resource);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex console;
  auto spoolSome = [&]() {
    std::string error;
    // The atomic post-increment hands each index to exactly one thread; after a failure no thread
    // takes new work, though resources already under way finish.
    for (size_t i; (i = next++) < work.size() && !failed;) {
      if (SpoolResource(work[i].first, work[i].second, spool, &error)) continue;
      failed = true;
      // Only the message is serialized, so lines from several failing threads do not interleave.
      std::lock_guard<std::mutex> hold(console);
      Fail("cannot store '" + work[i].second->file + "' in '" + spool->Path() + "': " + error);
    }
  };
  std::vector<std::thread> pool;
  // The calling thread is one worker, so t starts at 1. Example: threads 4 and 10 resources give 3
  // more threads; a single resource, no work or threads 0 leave the caller alone.
  for (unsigned t = 1; t < std::min<size_t>(threads, work.size()); ++t) pool.emplace_back(spoolSome);
  spoolSome();
  for (std::thread& thread : pool) thread.join();
  return !failed;
}

namespace {

// STUB's bytes without a bundle it may carry. False after printing why.
bool ReadStub(const std::string& stubPath, std::vector<uint8_t>* stub) {
  std::string error;
  if (!ReadWholeFile(stubPath, stub, &error)) {
    Fail("cannot read stub '" + stubPath + "': " + error);
    return false;
  }
  BundleView view;
  switch (BundleOpen(stub->data(), stub->size(), &view)) {
    case BundleStatus::Ok:
      std::fprintf(stderr, "mendra-pack: replacing the %u resources already in '%s'\n", view.count,
                   stubPath.c_str());
      // Cutting the stub at the old bundle's start lets the new bundle replace it.
      stub->resize(view.bundleStart);
      return true;
    case BundleStatus::Damaged:
      Fail("stub '" + stubPath + "' ends in a damaged resource bundle");
      return false;
    case BundleStatus::NoBundle:
      return true;
  }
  // Reached only for a status outside the three cases above.
  return true;
}

// The stub, each resource's stored form in identifier order, the table and
// the trailer. False with *error set.
bool WriteImage(FILE* out, const std::vector<uint8_t>& stub, const Package& package, Spool* spool,
                UtilityImage* image, std::string* error) {
  std::vector<BundleEntry> entries;
  // Every resource must be spooled; this is checked before any byte is written.
  for (const auto& [id, resource] : package) {
    if (!resource.spooled) {
      *error = "'" + resource.file + "' was never stored";
      return false;
    }
    entries.push_back(resource.stored);
  }
  std::vector<uint8_t> tail;
  // The tail is built before writing, so the 4 GiB limit fails before anything reaches `out`.
  if (!BundleTail(entries.data(), entries.size(), &tail)) {
    *error = "the package's resources exceed the bundle's 4 GiB";
    return false;
  }
  errno = 0;
  if (std::fwrite(stub.data(), 1, stub.size(), out) != stub.size()) {
    *error = errno != 0 ? std::strerror(errno) : "short write";
    return false;
  }
  // Same map order as `entries`, so the stored forms lie in the order the table lists them.
  for (const auto& [id, resource] : package)
    if (!spool->CopyTo(resource.stored, out, error)) return false;
  image->stubSize = stub.size();
  // The image size is the stub, each stored form's storedSize and the tail.
  image->size = stub.size() + tail.size();
  for (const BundleEntry& entry : entries) image->size += entry.storedSize;
  errno = 0;
  // fflush makes a buffered write error show here rather than being lost.
  if (std::fwrite(tail.data(), 1, tail.size(), out) != tail.size() || std::fflush(out) != 0) {
    *error = errno != 0 ? std::strerror(errno) : "short write";
    return false;
  }
  return true;
}

}  // namespace

bool WriteUtilityImage(const std::string& stubPath, const Package& package, Spool* spool,
                       const std::string& outPath, std::string* temporary, UtilityImage* image) {
  constexpr unsigned kExecutableMode = 0755;
  std::vector<uint8_t> stub;
  if (!ReadStub(stubPath, &stub)) return false;
  std::string error;
  FILE* file = PlatformCreateTemporary(outPath, ".part-", kExecutableMode, temporary, &error);
  if (file == nullptr) {
    Fail("cannot write '" + outPath + "': " + error);
    return false;
  }
  bool written = WriteImage(file, stub, package, spool, image, &error);
  errno = 0;
  // As in WriteAndClose, a close error only replaces the message when everything else was written.
  if (fclose(file) != 0 && written) {
    error = std::strerror(errno);
    written = false;
  }
  if (!written) {
    // With keep false this removes the partial temporary; on success the temporary is left for the
    // caller to place with FinishTemporary.
    FinishTemporary(*temporary, outPath, false);
    Fail("cannot write '" + outPath + "': " + error);
    return false;
  }
  return true;
}

bool FinishTemporary(const std::string& temporary, const std::string& outPath, bool keep, bool replace) {
  std::string error;
  // With keep false nothing is placed; the temporary is then removed, as it is when placing fails.
  bool placed = keep && PlatformPlaceFile(temporary, outPath, replace, &error);
  if (!placed) PlatformRemoveTree(temporary);
  PlatformKeepOnInterrupt(temporary);
  // The message is printed only when placing was tried and failed; keep false returns false
  // silently.
  if (keep && !placed) Fail("cannot write '" + outPath + "': " + error);
  return placed;
}
