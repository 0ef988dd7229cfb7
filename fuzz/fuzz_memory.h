// One patch application with every file in memory, for the targets that run
// the engine: OLD and NEW are memory streams behind ZPF_PatchStreams' hooks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zpf/zpf.h"

// OLD and NEW of one application. OLD reads a copy of the bytes it was
// given, so a write through it would show in `old`.
struct FuzzMemoryFiles {
  std::vector<uint8_t> old;
  bool oldOpens = true;  // false: OLD exists but cannot be opened
  int openOldCalls = 0;
  int createNewCalls = 0;
  FILE* oldFile = nullptr;
  FILE* newFile = nullptr;
  char* newBytes = nullptr;
  size_t newSize = 0;

  FuzzMemoryFiles(const uint8_t* bytes, size_t size, bool opens = true);
  FuzzMemoryFiles(const FuzzMemoryFiles&) = delete;
  FuzzMemoryFiles& operator=(const FuzzMemoryFiles&) = delete;
  ~FuzzMemoryFiles();
  void Close();  // closing NEW sets newBytes and newSize
  std::string New() const;
};

// Runs the patch through ZPF_PatchStreams and decides as ZPF_Patch does:
// the engine's status, and on success NEW accepted only when its CRC-32 is
// the header's newCrc (else ZPF_NEW_CORRUPTED). Checks that the status is
// one of the table and that the hooks came once each, in order. inViews:
// the engine reads the patch and OLD from views of their bytes, as
// ZPF_Patch does with files the host maps, and NEW is accepted by the
// checksum the engine summed while writing it (checked against NEW too).
ZPF_STATUS FuzzApplyInMemory(const std::vector<uint8_t>& patch, FuzzMemoryFiles* files, bool inViews = false);
