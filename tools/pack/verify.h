// Proving a patch before it is packed: the engine applies it to OLD, and
// what it writes is compared with NEW as it comes; patch, OLD and NEW stay in
// memory, and the rebuilt file is never held or stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when the patch turns OLD into exactly NEW; else false with *error
// set ("verification failed: ..."). The engine keeps one state per process:
// the caller runs one verification at a time.
bool VerifyPatchInMemory(const std::vector<uint8_t>& patch, const std::vector<uint8_t>& oldData,
                         const std::vector<uint8_t>& newData, std::string* error);
