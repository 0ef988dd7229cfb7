#include "tools/pack/default_stub.h"

#include <filesystem>
#include <system_error>

#ifndef MENDRA_STUB_FROM_BINDIR
#define MENDRA_STUB_FROM_BINDIR "../libexec/mendra/mendra"
#endif

namespace fs = std::filesystem;

std::string DefaultStubPath() {
  std::error_code ec;
  // The running executable, not argv[0]: the packer may be found on PATH or
  // called through a link.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path candidates[] = {self.parent_path() / MENDRA_STUB_FROM_BINDIR, self.parent_path() / "mendra"};
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, ec)) return candidate.lexically_normal().string();
  }
  return {};
}
