// The package from two trees: compare, encode in parallel, verify each patch
// with the engine.
#include "tools/pack/trees.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "phases/catalogue.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/tool_host.h"
#include "tools/pack/schedule.h"
#include "tools/pack/timeline.h"
#include "tools/pack/verify.h"
#include "zpf/encoder.h"
#include "zpf/zpf.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = char(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IndexFolder(const std::string& root, const std::string& relative, const char* role, TreeIndex* index) {
  std::string folder = relative.empty() ? root : root + "/" + relative;
  std::vector<FolderEntry> entries;
  std::string error;
  if (!PlatformListFolder(folder, &entries, &error)) {
    Fail("cannot read " + std::string(role) + " folder '" + folder + "': " + error);
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  bool ok = true;
  for (const FolderEntry& entry : entries) {
    std::string name = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.kind == PathKind::Folder) {
      ok = IndexFolder(root, name, role, index) && ok;
      continue;
    }
    if (entry.kind != PathKind::Regular) continue;
    auto [existing, fresh] = index->emplace(Lower(name), TreeFile{root + "/" + name, name});
    if (!fresh) {
      Fail(std::string(role) + " holds '" + existing->second.relative + "' and '" + name +
           "', names that differ only in case: the utility could not tell them apart");
      ok = false;
    }
  }
  return ok;
}

// One FileCatalogue entry present in both trees: compared, and patched when
// it differs; or a script of NEW (no oldFile), taken as it is. Filled in by
// a worker thread.
struct FileJob {
  const CatalogueEntry* entry;
  const TreeFile* oldFile;  // nullptr for a script
  const TreeFile* newFile;
  uint64_t oldSize = 0, newSize = 0;
  bool identical = false;
  PackageResource patch;  // spooled as soon as it is proven
  PatchReport report;
  std::string error;
};

// What one file's patch holds in memory at its peak while it is planned, in
// bytes: OLD and NEW, the encoder's tables of OLD, its plan and the patch.
// zpf diff peaks at up to 6 times OLD + NEW on small files; the tables cover
// no more of OLD than a jump reaches, so on large ones it stays within twice
// OLD + NEW and 128 MiB (measured: 3.4 times on a pair of 80 MiB, the
// rebuilt NEW of its verification included); the half more is for a patch
// as large as NEW.
uint64_t PlanNeed(const FileJob& job) {
  // A script: its bytes.
  if (job.oldFile == nullptr) return job.newSize;
  const uint64_t both = job.oldSize + job.newSize;
  return std::min(6 * both + (uint64_t(32) << 20), both * 5 / 2 + (uint64_t(128) << 20));
}

// What the verification holds once the encoder is done: OLD, NEW, the patch
// and the engine's buffers (NEW is compared as it is rebuilt, never held).
uint64_t VerifyNeed(const FileJob& job, uint64_t patchSize) {
  return job.oldSize + job.newSize + patchSize + (uint64_t(16) << 20);
}

// What storing a resource of `size` bytes holds: the bytes, zstd's and
// LZMA2's forms of them, and LZMA2's match finder, about 12 times its
// dictionary (zstd's tables at level 19 take less).
uint64_t StoreNeed(uint64_t size) { return 3 * size + 12 * uint64_t(BundleLzma2Dictionary(size)); }

// What the workers share: the jobs in the order they start, the gate that
// starts them, the engine (it has one state per process) and the progress
// line.
struct Workshop {
  std::vector<FileJob>* jobs;
  std::vector<size_t> order;  // the most memory first: the longest jobs start at once
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  // Set by the first resource that cannot be stored (a full disk): the pack
  // has failed, so no job starts and no finished one is stored after it.
  std::atomic<bool> storeFailed{false};
  std::mutex engine;
  std::mutex console;
  Spool* spool = nullptr;
  bool progress = false;
  bool planForStored = true;
  std::vector<const char*> inFlight;  // names of the files being worked on; under `console`
  // A job starts only while the needs of the running ones leave room for
  // its own, or when none runs: finished patches wait in the spool, so the
  // pack's memory stays within a few times the largest file's, however
  // large the installation.
  std::unique_ptr<JobGate> gate;
};

// The bare file name the patch header stores.
const char* BareName(const char* name) {
  const char* bare = name;
  for (const char* c = name; *c != '\0'; ++c)
    if (*c == '\\' || *c == '/') bare = c + 1;
  return bare;
}

// Proves the patch under the engine's lock, as zpf diff proves its patches.
bool VerifyPatch(Workshop& shop, FileJob& job, const std::vector<uint8_t>& oldData,
                 const std::vector<uint8_t>& newData) {
  std::lock_guard<std::mutex> hold(shop.engine);
  TimelineMark("verifying", job.entry->Name);
  return VerifyPatchInMemory(job.patch.bytes, oldData, newData, &job.error);
}

// The bytes the bundle stores for a patch of `size` bytes, in the codec it
// would choose (zstd, or LZMA2 where that saves enough): the encoder plans
// for the smallest of these.
uint64_t StoredSize(void*, const uint8_t* bytes, size_t size) {
  return BundleStoredSize(BundleMethod::ZpfStreams, bytes, size);
}

// Reads, plans and verifies one file's patch. *held: the bytes the gate
// counts for the job, fewer once the encoder is done.
void RunJob(Workshop& shop, FileJob& job, int encoderThreads, uint64_t* held) {
  auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> oldData, newData;
  std::string error;
  if (job.oldFile == nullptr) {
    if (!ReadWholeFile(job.newFile->hostPath, &job.patch.bytes, &error))
      job.error = "cannot read it: " + error;
    return;
  }
  if (!ReadWholeFile(job.oldFile->hostPath, &oldData, &error, true) ||
      !ReadWholeFile(job.newFile->hostPath, &newData, &error, true)) {
    job.error = "cannot read it: " + error;
    return;
  }
  TimelineMark("read", job.entry->Name);
  job.report.oldSize = oldData.size();
  job.report.newSize = newData.size();
  if (oldData == newData) {
    job.identical = true;
    return;
  }
  uint32_t accessTime = 0, writeTime = 0;
  if (PlatformGetFileTimes(job.newFile->hostPath.c_str(), &accessTime, &writeTime) != 0) {
    job.error = "cannot read the modification time of '" + job.newFile->hostPath + "'";
    return;
  }
  ZpfEncodeOptions options;
  options.oldName = BareName(job.entry->Name);
  options.newName = options.oldName;
  // The write time for both: the access time of a tree changes as it is read.
  options.newAccessTime = options.newWriteTime = writeTime;
  options.jobs = std::min(encoderThreads, ZPF_ENCODE_MAX_JOBS);  // --jobs goes higher
  if (shop.planForStored) options.compressedSize = StoredSize;
  ZpfEncodeStats stats;
  int status = ZpfEncode(oldData.data(), oldData.size(), newData.data(), newData.size(), options,
                         &job.patch.bytes, &stats);
  if (status != ZPF_ENCODE_OK) {
    job.error = ZpfEncodeErrorText(status);
    return;
  }
  TimelineMark("planned", job.entry->Name);
  // The encoder's tables are gone: the next job may start while this one is
  // proven on one thread.
  const uint64_t verifying = VerifyNeed(job, job.patch.bytes.size());
  if (verifying < *held) {
    shop.gate->Narrow(*held, verifying);
    *held = verifying;
  }
  if (!VerifyPatch(shop, job, oldData, newData)) return;
  TimelineMark("verified", job.entry->Name);
  job.report.patchSize = job.patch.bytes.size();
  job.report.blockSize = stats.blockSize;
  job.report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr size_t kNamesShown = 3;

// One line: how many files are done and the ones being worked on now.
void ShowProgress(const Workshop& shop) {
  std::string names;
  for (size_t i = 0; i < shop.inFlight.size() && i < kNamesShown; ++i)
    names += std::string(i > 0 ? ", " : "") + shop.inFlight[i];
  if (shop.inFlight.size() > kNamesShown)
    names += " and " + std::to_string(shop.inFlight.size() - kNamesShown) + " more";
  std::fprintf(stderr, "\r\033[Kmendra-pack: %zu of %zu files done%s%s", shop.done.load(), shop.order.size(),
               names.empty() ? "" : "; working on ", names.c_str());
  std::fflush(stderr);
}

// Marks a file as started (or, with `finished`, as done) on the progress line.
void Track(Workshop* shop, const char* name, bool finished) {
  if (!shop->progress) return;
  std::lock_guard<std::mutex> hold(shop->console);
  if (finished)
    shop->inFlight.erase(std::find(shop->inFlight.begin(), shop->inFlight.end(), name));
  else
    shop->inFlight.push_back(name);
  ShowProgress(*shop);
}

// Compressed here, on the worker, once OLD and NEW are let go; the resource
// then waits in the spool, not in memory. Only the first failure is the
// job's error: the others would repeat it, one line per file. Jobs waiting
// to start are stopped.
void Store(Workshop* shop, FileJob& job) {
  if (!job.error.empty() || job.identical || shop->storeFailed) return;
  std::string error;
  if (SpoolResource(uint32_t(job.entry->ResourceId), &job.patch, shop->spool, &error)) return;
  shop->gate->Stop();
  if (!shop->storeFailed.exchange(true))
    job.error = "cannot store it in '" + shop->spool->Path() + "': " + error;
}

void Work(Workshop* shop) {
  for (size_t i; !shop->storeFailed && (i = shop->next++) < shop->order.size();) {
    FileJob& job = (*shop->jobs)[shop->order[i]];
    uint64_t need = PlanNeed(job);
    const unsigned threads = shop->gate->Enter(i, need);
    if (threads == 0) {  // the pack failed while this job waited
      ++shop->done;
      continue;
    }
    Track(shop, job.entry->Name, false);
    TimelineMark(("started on " + std::to_string(threads) + " threads").c_str(), job.entry->Name);
    RunJob(*shop, job, int(threads), &need);
    // OLD and NEW are let go: the patch is stored in less, on one thread.
    const uint64_t storing = StoreNeed(job.patch.bytes.size());
    shop->gate->Narrow(need, storing);
    TimelineMark("storing", job.entry->Name);
    Store(shop, job);
    TimelineMark("stored", job.entry->Name);
    shop->gate->Leave(storing);
    ++shop->done;
    Track(shop, job.entry->Name, true);
  }
}

bool RunJobs(std::vector<FileJob>* jobs, const TreeBuildOptions& options, Spool* spool) {
  Workshop shop;
  shop.jobs = jobs;
  shop.spool = spool;
  shop.progress = options.progress;
  shop.planForStored = options.planForStored;
  ZpfEncodeSetLargeTableHook(PlatformAdviseLargePages);  // as zpf diff: indexing waits on no page faults
  PlatformReturnLargeBuffers();  // the budget below counts what the jobs hold, not what the heaps keep
  for (size_t i = 0; i < jobs->size(); ++i) shop.order.push_back(i);
  std::stable_sort(shop.order.begin(), shop.order.end(),
                   [&](size_t a, size_t b) { return PlanNeed((*jobs)[a]) > PlanNeed((*jobs)[b]); });
  // A job plans on more threads when fewer jobs than cores fit in memory or
  // there are fewer files than cores; the patch is the same either way. Each
  // job holds a worker from start to end. The budget: 8 times the largest
  // file's OLD and NEW and 256 MiB, less what the process holds besides
  // (stub, scripts).
  const unsigned cores = std::max(1u, options.jobs);
  unsigned threads = std::max(1u, std::min<unsigned>(cores, unsigned(jobs->size())));
  uint64_t largest = 0;
  for (const FileJob& job : *jobs) largest = std::max(largest, job.oldSize + job.newSize);
  shop.gate = std::make_unique<JobGate>(8 * largest + (uint64_t(192) << 20), cores, jobs->size());
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(Work, &shop);
  Work(&shop);
  TimelineMark("a worker found no more files");
  for (std::thread& worker : workers) worker.join();
  TimelineMark("every file done");
  if (shop.progress) std::fputs("\r\033[K", stderr);
  bool ok = true;
  for (const FileJob& job : *jobs) {
    if (job.error.empty()) continue;
    Fail(std::string(job.entry->Name) + " ('" + job.newFile->hostPath + "'): " + job.error);
    ok = false;
  }
  return ok;
}

// Files of NEW that neither catalogue names: the update will not carry them.
void WarnAboutOtherFiles(const TreeIndex& newTree, const std::set<std::string>& named) {
  std::vector<std::string> others;
  for (const auto& [key, file] : newTree)
    if (named.count(key) == 0) others.push_back(file.relative);
  if (others.empty()) return;
  std::fprintf(stderr,
               "mendra-pack: warning: %zu %s in NEW that no catalogue names; the update will not carry %s:\n",
               others.size(), others.size() == 1 ? "file" : "files", others.size() == 1 ? "it" : "them");
  for (const std::string& name : others) std::fprintf(stderr, "  %s\n", name.c_str());
}

}  // namespace

std::string CatalogueKey(const char* name) {
  std::string key = Lower(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

bool IndexTree(const std::string& root, const char* role, TreeIndex* index) {
  index->clear();
  if (PlatformPathKind(root.c_str()) != PathKind::Folder) {
    Fail(std::string(role) + " tree '" + root + "' is not a folder");
    return false;
  }
  return IndexFolder(root, "", role, index);
}

bool BuildPackageFromTrees(const TreeBuildOptions& options, Spool* spool, Package* package,
                           TreeBuildResult* result) {
  TreeIndex oldTree, newTree;
  bool ok = IndexTree(options.oldTree, "OLD", &oldTree);
  ok = IndexTree(options.newTree, "NEW", &newTree) && ok;
  TimelineMark("trees indexed");
  if (!ok) return false;

  std::set<std::string> named;
  std::vector<FileJob> jobs;
  for (const CatalogueEntry& entry : FileCatalogue) {
    std::string key = CatalogueKey(entry.Name);
    named.insert(key);
    auto oldFile = oldTree.find(key), newFile = newTree.find(key);
    bool inOld = oldFile != oldTree.end(), inNew = newFile != newTree.end();
    if (inOld && inNew) {
      FileJob job;
      job.entry = &entry;
      job.oldFile = &oldFile->second;
      job.newFile = &newFile->second;
      PlatformPathKind(oldFile->second.hostPath.c_str(), &job.oldSize);
      PlatformPathKind(newFile->second.hostPath.c_str(), &job.newSize);
      jobs.push_back(std::move(job));
    } else if (inNew) {
      Fail(std::string(entry.Name) + " is only in NEW ('" + newFile->second.hostPath +
           "'): the utility cannot create files");
      ok = false;
    } else if (inOld) {
      Fail(std::string(entry.Name) + " is only in OLD ('" + oldFile->second.hostPath +
           "'): the utility cannot delete files");
      ok = false;
    } else {
      ++result->absent;
    }
  }
  for (const CatalogueEntry& script : ScriptCatalogue) {
    std::string key = CatalogueKey(script.Name);
    named.insert(key);
    auto file = newTree.find(key);
    if (file == newTree.end()) {
      Fail("the script " + std::string(script.Name) + " is missing from NEW '" + options.newTree + "'");
      ok = false;
      continue;
    }
    // Read and compressed by the workers beside the patches.
    FileJob job;
    job.entry = &script;
    job.oldFile = nullptr;
    job.newFile = &file->second;
    PlatformPathKind(file->second.hostPath.c_str(), &job.newSize);
    jobs.push_back(std::move(job));
  }
  WarnAboutOtherFiles(newTree, named);
  if (!ok || !RunJobs(&jobs, options, spool)) return false;

  for (FileJob& job : jobs) {
    if (job.identical) {
      ++result->unchanged;
      continue;
    }
    PackageResource& resource = (*package)[uint32_t(job.entry->ResourceId)];
    resource = std::move(job.patch);
    if (job.oldFile == nullptr) {
      resource.file = job.newFile->hostPath;
      continue;
    }
    resource.file = job.newFile->relative;
    job.report.name = job.entry->Name;
    result->patches.push_back(job.report);
  }
  return true;
}
