// The update package as the packer holds it: resources by identifier, the
// checks that make sure the utility can use them, and the packed utility.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "tools/pack/spool.h"

constexpr uint32_t PACKAGE_RESOURCE_TYPE = 256;

// A resource is held in memory until it is spooled (SpoolResource); then
// only its first bytes stay, for the checks, and where its stored form lies.
struct PackageResource {
  std::string file;  // the file it came from, as faults name it
  std::vector<uint8_t> bytes;
  bool spooled = false;
  std::vector<uint8_t> head;  // the first bytes, once spooled
  BundleEntry stored{};       // once spooled: its stored form, the offset counting in the spool
};

typedef std::map<uint32_t, PackageResource> Package;

// The size of a resource, held or spooled.
uint64_t ResourceSize(const PackageResource& resource);

// Puts a resource into the spool (zstd where that makes it smaller) and lets
// go of its bytes. False with *error set.
bool SpoolResource(uint32_t id, PackageResource* resource, Spool* spool, std::string* error);

// Spools every resource not spooled yet, on up to `threads` threads. False
// after printing why.
bool SpoolPackage(Package* package, Spool* spool, unsigned threads);

// Reads every file of a folder whose name begins with a decimal identifier
// ("1000.zpf", "10000.cmd"). False after printing what is wrong.
bool ReadPackageFolder(const std::string& folder, Package* package);

// Everything in the package that the utility could not use, one line each,
// naming the file: identifiers in neither catalogue, patches without a
// readable ZPF header within the engine's limits or with a password, two
// patches that share a patch file, a missing script. Empty when it is sound.
std::vector<std::string> CheckPackage(const Package& package);

// Prints the faults; true when there are none.
bool ReportPackageFaults(const Package& package, const std::string& source);

// The resource file name of an identifier: <id>.zpf for a product file,
// <id>.cmd for a script.
std::string ResourceFileName(uint32_t id);

// The catalogue name of an identifier, nullptr for one in neither catalogue.
const char* CatalogueNameOf(uint32_t id);

// Writes <id>.zpf and <id>.cmd into a folder that is created, or must be
// empty; spooled resources are read back and proven. False after printing
// why.
bool WritePackageFolder(const std::string& folder, const Package& package, Spool* spool);

struct UtilityImage {
  uint64_t stubSize = 0, size = 0;
};

// Writes STUB without any bundle it carries, plus a bundle of the spooled
// package, to an executable temporary beside outPath, made new under a name
// nobody can foresee and guarded against interrupts; *temporary names it.
// The stored forms are copied from the spool in bounded pieces, so the image
// is never whole in memory. False after printing why (nothing left).
bool WriteUtilityImage(const std::string& stubPath, const Package& package, Spool* spool,
                       const std::string& outPath, std::string* temporary, UtilityImage* image);

// Renames the temporary to outPath, or removes it when `keep` is false.
// Without `replace`, an existing outPath is kept and the call fails.
bool FinishTemporary(const std::string& temporary, const std::string& outPath, bool keep,
                     bool replace = true);

// Reads a whole file; with `largePages`, into memory the host may back with
// large pages (for the large inputs of a patch). False with *error set.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                   bool largePages = false);

// "mendra-pack: " and the message on standard error; returns 1.
int Fail(const std::string& message);
