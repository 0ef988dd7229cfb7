// Whole-file views through mmap.
#include "platform/file_view.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only the owner can change the file's length: its owner is us or root, and
// the mode (which carries the ACL mask in its group bits) lets no one else
// write.
bool OnlyTrustedCanWrite(const struct stat& st) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool PlatformViewFile(FILE* file, PlatformFileView* view) {
  *view = PlatformFileView{};
  int fd = fileno(file);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  if (!OnlyTrustedCanWrite(st)) return false;
  if (uint64_t(st.st_size) > SIZE_MAX) return false;
  // Populated at once: one call instead of a page fault for every few pages.
  void* bytes = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (bytes == MAP_FAILED) return false;
  view->bytes = static_cast<const uint8_t*>(bytes);
  view->size = uint64_t(st.st_size);
  return true;
}

void PlatformReleaseView(PlatformFileView* view) {
  if (view->bytes != nullptr)
    (void)munmap(const_cast<uint8_t*>(view->bytes),
                 size_t(view->size));  // NOLINT: a failure leaves only an address range behind
  *view = PlatformFileView{};
}
