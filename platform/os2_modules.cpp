// Modules, process information and resources.
//
// A module is a file: the running program's executable, or "<name>.DLL"
// found on BEGINLIBPATH, LIBPATH or ENDLIBPATH. Nothing is ever executed;
// a module only lends its file name and the resource bundle appended to it
// (bundle.h). The file is mapped read-only on the first resource query and
// the mapping kept while the file stays the same; a file replaced on disk is
// mapped afresh once none of its resources is held. A resource still held
// keeps the image it came from, as a loaded module would.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/os2.h"

namespace {

constexpr HMODULE FIRST_HANDLE = 0x1000;
constexpr ULONG RESOURCE_BUNDLE_TYPE_MAX = 0xFFFF;

struct Module {
  std::string name;  // module name in capitals, without folder and extension
  std::string hostPath;
  std::string os2Path;  // "" when the host path has no OS/2 form that fits
  bool own;
  int loads;  // DosLoadModule calls not yet freed (own module: 1)
  const uint8_t* map;
  size_t mapSize;
  struct stat mapped;  // identity of the file behind map
  int resourcesOut;
};

struct HandedOut {
  const void* bytes;
  size_t module;
  std::vector<uint8_t> decoded;  // the bytes, for a resource not stored as it is
};

struct OpenResource {
  size_t module;
  BundleDecoder decoder;
};

std::vector<Module>& Modules() {
  static std::vector<Module> modules;
  return modules;
}

std::vector<HandedOut>& Handed() {
  static std::vector<HandedOut> handed;
  return handed;
}

// Resources open for reading; a handle is its index + 1, 0 a closed slot.
std::vector<std::unique_ptr<OpenResource>>& OpenResources() {
  static std::vector<std::unique_ptr<OpenResource>> open;
  return open;
}

HMODULE HandleOf(size_t index) { return FIRST_HANDLE + static_cast<HMODULE>(index); }

// "X:\DIR\vntlcomn.dll" -> "VNTLCOMN".
std::string ModuleNameOf(const char* nameOrPath) {
  std::string name = nameOrPath;
  size_t slash = name.find_last_of("\\/:");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Absolute, so that a module keeps its file when the current folder changes.
std::string AbsoluteHostPath(const std::string& hostPath) {
  if (hostPath[0] == '/') return hostPath;
  char cwd[HOST_PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return hostPath;
  return std::string(cwd) + "/" + hostPath;
}

size_t AddModule(const std::string& hostPath, bool own) {
  Module module = {};
  module.name = ModuleNameOf(hostPath.c_str());
  module.hostPath = AbsoluteHostPath(hostPath);
  char os2Path[CCH_MAXPATH];
  if (HostPathToOs2(hostPath.c_str(), os2Path, sizeof os2Path) == NO_ERROR) module.os2Path = os2Path;
  module.own = own;
  module.loads = 1;
  Modules().push_back(module);
  return Modules().size() - 1;
}

// Index of the program's own module, registered on first use; false where
// the host does not name the running executable.
bool OwnModuleIndex(size_t* index) {
  static bool known = false;
  static size_t ownIndex = 0;
  if (!known) {
    char path[HOST_PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    ownIndex = AddModule(path, true);
    known = true;
  }
  *index = ownIndex;
  return true;
}

// Index of a module that is loaded now; handle 0 is the program itself, as
// on the original system.
bool ModuleIndex(HMODULE hmod, size_t* index) {
  if (hmod == 0) return OwnModuleIndex(index);
  if (hmod < FIRST_HANDLE || hmod - FIRST_HANDLE >= Modules().size()) return false;
  *index = hmod - FIRST_HANDLE;
  return Modules()[*index].loads > 0;
}

bool IsRegularFile(const std::string& hostPath) {
  struct stat st;
  return stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "<name>.DLL" in the folders of the three search paths, in order.
bool SearchLibraryPaths(const char* modname, std::string* hostPath) {
  const char* variables[] = {"BEGINLIBPATH", "LIBPATH", "ENDLIBPATH"};
  for (const char* variable : variables) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    std::string list = value;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      std::string folder = list.substr(start, end - start);
      start = end + 1;
      while (!folder.empty() && folder.back() == ' ') folder.pop_back();
      while (!folder.empty() && folder.front() == ' ') folder.erase(0, 1);
      if (folder.empty()) continue;
      if (folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
      std::string candidate = folder + modname + ".DLL";
      std::string host;
      if (MapPath(candidate.c_str(), &host) == NO_ERROR && IsRegularFile(host)) {
        *hostPath = host;
        return true;
      }
    }
  }
  return false;
}

// A name with a folder or extension is taken as the file's path.
bool FindModuleFile(const char* modname, std::string* hostPath) {
  if (std::strpbrk(modname, "\\/:.") == nullptr) return SearchLibraryPaths(modname, hostPath);
  std::string host;
  if (MapPath(modname, &host) != NO_ERROR || !IsRegularFile(host)) return false;
  *hostPath = host;
  return true;
}

void CopyName(const char* name, PSZ buffer, ULONG cap) {
  if (buffer == nullptr || cap == 0) return;
  size_t length = std::strlen(name);
  if (length > cap - 1) length = cap - 1;
  std::memcpy(buffer, name, length);
  buffer[length] = '\0';
}

// ---- mapping and the bundle ----

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void Unmap(Module* module) {
  if (module->map == nullptr) return;
  munmap(const_cast<uint8_t*>(module->map), module->mapSize);
  module->map = nullptr;
  module->mapSize = 0;
}

// Maps the module's file, or keeps the mapping it has when the file is
// unchanged or a resource of it is held.
APIRET MapModule(Module* module) {
  struct stat st;
  bool present = stat(module->hostPath.c_str(), &st) == 0;
  if (module->map != nullptr && (module->resourcesOut > 0 || (present && SameFile(st, module->mapped)))) {
    return NO_ERROR;
  }
  Unmap(module);
  // A module file that cannot be read is an error of its own: only an
  // intact bundle answers "no such resource".
  int fd = open(module->hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Os2ErrorFromErrno(errno, module->hostPath);
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Os2ErrorFromErrno(err, module->hostPath);
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    close(fd);
    return S_ISREG(st.st_mode) ? ERROR_CRC : ERROR_ACCESS_DENIED;  // empty: no bundle
  }
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  module->map = static_cast<const uint8_t*>(map);
  module->mapSize = static_cast<size_t>(st.st_size);
  module->mapped = st;
  return NO_ERROR;
}

APIRET FindResource(HMODULE hmod, ULONG idt, ULONG idn, size_t* index, BundleView* view, BundleEntry* entry) {
  if (!ModuleIndex(hmod, index)) return ERROR_INVALID_HANDLE;
  if (idt < 1 || idt > RESOURCE_BUNDLE_TYPE_MAX) return ERROR_INVALID_PARAMETER;
  Module* module = &Modules()[*index];
  APIRET rc = MapModule(module);
  if (rc != NO_ERROR) return rc;
  switch (BundleOpen(module->map, module->mapSize, view)) {
    case BundleStatus::Ok:
      return BundleFind(*view, idt, idn, entry) ? NO_ERROR : ERROR_INVALID_RESOURCE;
    case BundleStatus::NoBundle:  // none at all, or its end cut off
    case BundleStatus::Damaged:
      break;
  }
  // Only an intact bundle can say that a resource is not there: a file
  // without one, or with one that cannot be read whole, has lost its
  // resources, and taking that for "no such resource" would pass every
  // resource as one the module does not need.
  return ERROR_CRC;
}

// A module goes with the last resource it lent once it is freed.
void ReleaseResource(size_t index) {
  Module* module = &Modules()[index];
  if (--module->resourcesOut == 0 && module->loads == 0) Unmap(module);
}

}  // namespace

APIRET DosQueryModuleHandle(PCSZ pszModname, PHMODULE phmod) {
  if (pszModname == nullptr || phmod == nullptr) return ERROR_INVALID_PARAMETER;
  std::string name = ModuleNameOf(pszModname);
  for (size_t i = Modules().size(); i-- > 0;) {
    const Module& module = Modules()[i];
    if (!module.own && module.loads > 0 && module.name == name) {
      *phmod = HandleOf(i);
      return NO_ERROR;
    }
  }
  return ERROR_MOD_NOT_FOUND;
}

APIRET DosLoadModule(PSZ pszFailName, ULONG cbFailName, PCSZ pszModname, PHMODULE phmod) {
  if (pszModname == nullptr || phmod == nullptr) return ERROR_INVALID_PARAMETER;
  if (pszModname[0] == '\0') return ERROR_INVALID_NAME;
  std::string hostPath;
  if (!FindModuleFile(pszModname, &hostPath)) {
    CopyName(pszModname, pszFailName, cbFailName);
    return ERROR_MOD_NOT_FOUND;
  }
  // Loading the same file again gives the same handle.
  hostPath = AbsoluteHostPath(hostPath);
  for (size_t i = 0; i < Modules().size(); ++i) {
    Module& module = Modules()[i];
    if (!module.own && module.loads > 0 && module.hostPath == hostPath) {
      ++module.loads;
      *phmod = HandleOf(i);
      return NO_ERROR;
    }
  }
  *phmod = HandleOf(AddModule(hostPath, false));
  return NO_ERROR;
}

APIRET DosFreeModule(HMODULE hmod) {
  size_t index;
  if (hmod == 0 || !ModuleIndex(hmod, &index) || Modules()[index].own) return ERROR_INVALID_HANDLE;
  Module* module = &Modules()[index];
  if (--module->loads == 0 && module->resourcesOut == 0) Unmap(module);
  return NO_ERROR;
}

APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) {
  size_t index;
  if (!ModuleIndex(hmod, &index)) return ERROR_INVALID_HANDLE;
  if (pch == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string& name = Modules()[index].os2Path;
  if (name.empty()) return ERROR_FILENAME_EXCED_RANGE;
  if (name.size() + 1 > cbName) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(pch, name.c_str(), name.size() + 1);
  return NO_ERROR;
}

APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) {
  static TIB tib = {1};
  static PIB pib = {};
  size_t own;
  pib.pib_ulpid = static_cast<ULONG>(getpid());
  pib.pib_ulppid = static_cast<ULONG>(getppid());
  pib.pib_hmte = OwnModuleIndex(&own) ? HandleOf(own) : 0;
  if (pptib != nullptr) *pptib = &tib;
  if (pppib != nullptr) *pppib = &pib;
  return NO_ERROR;
}

APIRET DosQueryResourceSize(HMODULE hmod, ULONG idt, ULONG idn, PULONG pulsize) {
  if (pulsize == nullptr) return ERROR_INVALID_PARAMETER;
  size_t index;
  BundleView view;
  BundleEntry entry;
  APIRET rc = FindResource(hmod, idt, idn, &index, &view, &entry);
  if (rc != NO_ERROR) return rc;
  *pulsize = entry.size;
  return NO_ERROR;
}

APIRET DosGetResource(HMODULE hmod, ULONG idt, ULONG idn, PPVOID ppb) {
  if (ppb == nullptr) return ERROR_INVALID_PARAMETER;
  size_t index;
  BundleView view;
  BundleEntry entry;
  APIRET rc = FindResource(hmod, idt, idn, &index, &view, &entry);
  if (rc != NO_ERROR) return rc;
  // The resource exists, but bytes that no longer match their checks are
  // never handed out.
  HandedOut out = {BundleStoredBytes(view, entry), index, {}};
  if (entry.method == BundleMethod::Stored) {
    if (BundleCrc32(BundleStoredBytes(view, entry), entry.storedSize) != entry.storedCheck) return ERROR_CRC;
  } else {
    if (!BundleDecodeAll(view, entry, &out.decoded)) return ERROR_CRC;
    out.bytes = out.decoded.data();
  }
  ++Modules()[index].resourcesOut;
  // Read-only mapping: a caller that writes through it faults, as on the original.
  *ppb = const_cast<void*>(out.bytes);
  Handed().push_back(std::move(out));
  return NO_ERROR;
}

APIRET DosFreeResource(PVOID pb) {
  std::vector<HandedOut>& handed = Handed();
  for (size_t i = handed.size(); i-- > 0;) {
    if (handed[i].bytes != pb) continue;
    size_t module = handed[i].module;
    handed.erase(handed.begin() + static_cast<std::ptrdiff_t>(i));
    ReleaseResource(module);
    return NO_ERROR;
  }
  return ERROR_INVALID_PARAMETER;
}

APIRET PlatformOpenResource(HMODULE hmod, ULONG idt, ULONG idn, HRESOURCE* phres) {
  if (phres == nullptr) return ERROR_INVALID_PARAMETER;
  auto open = std::make_unique<OpenResource>();
  BundleView view;
  BundleEntry entry;
  APIRET rc = FindResource(hmod, idt, idn, &open->module, &view, &entry);
  if (rc != NO_ERROR) return rc;
  if (!BundleDecodeStart(&open->decoder, view, entry)) return ERROR_CRC;
  ++Modules()[open->module].resourcesOut;
  std::vector<std::unique_ptr<OpenResource>>& all = OpenResources();
  size_t slot = 0;
  while (slot < all.size() && all[slot] != nullptr) ++slot;
  if (slot == all.size()) all.emplace_back();
  all[slot] = std::move(open);
  *phres = static_cast<HRESOURCE>(slot + 1);
  return NO_ERROR;
}

APIRET PlatformReadResource(HRESOURCE hres, PVOID pBuffer, ULONG cbBuffer, PULONG pcbRead) {
  std::vector<std::unique_ptr<OpenResource>>& all = OpenResources();
  if (hres == 0 || hres > all.size() || all[hres - 1] == nullptr) return ERROR_INVALID_HANDLE;
  if (pcbRead == nullptr || (pBuffer == nullptr && cbBuffer > 0)) return ERROR_INVALID_PARAMETER;
  size_t got = 0;
  bool ok = BundleDecodeRead(&all[hres - 1]->decoder, static_cast<uint8_t*>(pBuffer), cbBuffer, &got);
  *pcbRead = static_cast<ULONG>(got);
  return ok ? NO_ERROR : ERROR_CRC;
}

APIRET PlatformCloseResource(HRESOURCE hres) {
  std::vector<std::unique_ptr<OpenResource>>& all = OpenResources();
  if (hres == 0 || hres > all.size() || all[hres - 1] == nullptr) return ERROR_INVALID_HANDLE;
  size_t module = all[hres - 1]->module;
  all[hres - 1].reset();
  ReleaseResource(module);
  return NO_ERROR;
}

APIRET PlatformQueryPatchNewSize(HMODULE hmod, ULONG idt, ULONG idn, PULONG pulNewSize) {
  if (pulNewSize == nullptr) return ERROR_INVALID_PARAMETER;
  *pulNewSize = 0;
  size_t index;
  BundleView view;
  BundleEntry entry;
  APIRET rc = FindResource(hmod, idt, idn, &index, &view, &entry);
  if (rc != NO_ERROR) return rc;
  uint32_t newSize = 0;
  if (!BundlePatchNewSize(view, entry, &newSize)) return ERROR_CRC;
  *pulNewSize = newSize;
  return NO_ERROR;
}
