// PlatformCopyTree, in a file of its own: a program that never copies a
// folder (zpf) then links nothing of the C++ file system library, whose
// locale and stream set-up would run at every start of it.
#include <filesystem>
#include <system_error>

#include "platform/tool_host.h"

bool PlatformCopyTree(const std::string& from, const std::string& to, std::string* error) {
  std::error_code ec;
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
  if (ec) *error = ec.message();
  return !ec;
}
