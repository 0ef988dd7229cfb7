// The names in a folder, read once and kept while the folder is unchanged: a
// name looked up without regard to case, or the temporaries of earlier runs,
// would otherwise cost a read of the whole folder on every call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"

namespace {

struct Listing {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified = {};
  struct timespec changed = {};
  std::vector<std::string> names;
  bool used = false;
};

// A handful of folders: a run works in the installation, its VNTBACK and the
// work folders.
constexpr size_t LISTINGS = 8;

Listing& Slot(size_t i) {
  static Listing listings[LISTINGS];
  return listings[i];
}

size_t& NextSlot() {
  static size_t next = 0;
  return next;
}

bool Same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when a change made after `listedFrom` must give the folder a stamp
// later than `stamp`: the stamp lies before that moment by more than the file
// system's step. A stamp of whole seconds may come from a file system that
// keeps two-second steps; finer ones keep at least milliseconds.
bool StampIsSettled(const struct timespec& stamp, const struct timespec& listedFrom) {
  long long step = stamp.tv_nsec == 0 ? 2'000'000'000LL : 1'000'000LL;
  long long at = static_cast<long long>(stamp.tv_sec) * 1'000'000'000LL + stamp.tv_nsec;
  long long from = static_cast<long long>(listedFrom.tv_sec) * 1'000'000'000LL + listedFrom.tv_nsec;
  return at + step < from;
}

// A name as the folder lists it: a folder's may be given with a trailing
// slash.
std::string EntryName(const char* name) {
  std::string entry = name;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  return entry;
}

// The kept listing of the folder with these identity and stamps, or -1.
int FindListing(const struct stat& st) {
  for (size_t i = 0; i < LISTINGS; ++i) {
    const Listing& listing = Slot(i);
    if (listing.used && listing.device == st.st_dev && listing.inode == st.st_ino &&
        Same(listing.modified, st.st_mtim) && Same(listing.changed, st.st_ctim)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool HasListingOf(dev_t device, ino_t inode) {
  for (size_t i = 0; i < LISTINGS; ++i) {
    const Listing& listing = Slot(i);
    if (listing.used && listing.device == device && listing.inode == inode) return true;
  }
  return false;
}

void DropListingsOf(dev_t device, ino_t inode) {
  for (size_t i = 0; i < LISTINGS; ++i) {
    Listing& listing = Slot(i);
    if (listing.device == device && listing.inode == inode) listing.used = false;
  }
}

// Read straight from the kernel: a directory stream would cost an fstat and
// two fcntl calls for each read on top of the open, the reads and the close.
bool ReadNames(int dirFd, std::vector<std::string>* names) {
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  names->clear();
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) {
      close(fd);
      return got == 0;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);  // the kernel's records
      names->emplace_back(entry->d_name);
      at += entry->d_reclen;
    }
  }
}

}  // namespace

const std::vector<std::string>* FolderNames(int dirFd, std::vector<std::string>* scratch) {
  // Any change from here on stamps the folder at this moment or later.
  struct timespec listedFrom = {};
  clock_gettime(CLOCK_REALTIME_COARSE, &listedFrom);
  struct stat st;
  if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  int kept = FindListing(st);
  if (kept >= 0) return &Slot(static_cast<size_t>(kept)).names;
  if (!ReadNames(dirFd, scratch)) return nullptr;
  // Kept only when a later change must show in the stamps. They were taken
  // before the read, so a change during it shows too. A work folder's are
  // kept all the same: only this run changes it, and tells its changes.
  const PinnedFolder* pin = FindPinnedFd(dirFd);
  bool ours = pin != nullptr && pin->workFolder;
  if (!ours && (!StampIsSettled(st.st_mtim, listedFrom) || !StampIsSettled(st.st_ctim, listedFrom))) {
    return scratch;
  }
  DropListingsOf(st.st_dev, st.st_ino);
  Listing& listing = Slot(NextSlot());
  NextSlot() = (NextSlot() + 1) % LISTINGS;
  listing.used = true;
  listing.device = st.st_dev;
  listing.inode = st.st_ino;
  listing.modified = st.st_mtim;
  listing.changed = st.st_ctim;
  listing.names.swap(*scratch);
  return &listing.names;
}

OwnFolderChange::OwnFolderChange(int dirFd) : dirFd_(dirFd) {
  const PinnedFolder* pin = FindPinnedFd(dirFd);
  if (pin == nullptr || !pin->workFolder || !HasListingOf(pin->device, pin->inode)) return;
  struct stat st;
  if (fstat(dirFd, &st) != 0) return;
  listing_ = FindListing(st);
  // Changed by someone else since it was read: read again when next asked.
  if (listing_ < 0) DropListingsOf(st.st_dev, st.st_ino);
}

void OwnFolderChange::Done(const char* removed, const char* added) {
  if (listing_ < 0) return;
  Listing& listing = Slot(static_cast<size_t>(listing_));
  listing_ = -1;
  struct stat st;
  if (fstat(dirFd_, &st) != 0 || !listing.used || listing.device != st.st_dev || listing.inode != st.st_ino) {
    DropListingsOf(listing.device, listing.inode);
    return;
  }
  std::vector<std::string>& names = listing.names;
  if (removed != nullptr) {
    const std::string gone = EntryName(removed);
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] != gone) continue;
      names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (added != nullptr) {
    std::string made = EntryName(added);
    bool present = false;
    for (const std::string& name : names) present = present || name == made;
    if (!present) names.push_back(std::move(made));
  }
  listing.modified = st.st_mtim;
  listing.changed = st.st_ctim;
}

void ForgetFolderNames() {
  for (size_t i = 0; i < LISTINGS; ++i) Slot(i).used = false;
}
