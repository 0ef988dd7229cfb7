// Builds ZPF files for the tests: a bit writer for the control bitmap, block
// helpers for the four operation codes and a serializer that derives the
// header's lengths, offsets and checksums.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zpf/format.h"

using Bytes = std::vector<uint8_t>;

class BitWriter {
 public:
  void Put(int bit);
  void PutCode(int code) {
    Put(code >> 1);
    Put(code & 1);
  }
  void PutLowFirst(uint32_t value, int count);  // least significant bit first
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t bits_ = 0;
};

struct TestPatch {
  ZPF_HEADER header{};
  std::string author = "Test author";
  std::string oldName = "OLD.DLL";
  std::string newName = "NEW.DLL";
  std::string comment;
  std::string password;  // empty: no password
  BitWriter bits;
  Bytes data;

  // Block helpers: each appends one block's control bits and data bytes.
  void Copy() { bits.PutCode(ZPF_OP_COPY); }
  // keep[j] true keeps OLD byte j; every other byte comes from replacements.
  void Substitute(const std::vector<bool>& keep, const Bytes& replacements);
  void Jump(uint32_t position) {
    bits.PutCode(ZPF_OP_JUMP);
    bits.PutLowFirst(position, 24);
  }
  void Literal(const Bytes& bytes) {
    bits.PutCode(ZPF_OP_LITERAL);
    data.insert(data.end(), bytes.begin(), bytes.end());
  }

  // Sets magic, version, string lengths, sizes, CRCs, controlLength and
  // dataOffset (right behind the bitmap) and passwordCrc from what is built.
  void Finish(const Bytes& oldFile, const Bytes& newFile, uint16_t blockSize, uint32_t blockCount);
  // Header, strings, bitmap (XORed with the password's key byte) and data.
  Bytes Serialize() const;
};

// A patch that rebuilds newFile from literal blocks only.
TestPatch LiteralPatch(const Bytes& oldFile, const Bytes& newFile, uint16_t blockSize = 4);

Bytes PatternBytes(size_t size, uint32_t seed);
Bytes ToBytes(const std::string& text);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadFile(const std::filesystem::path& path);
uint32_t Crc(const Bytes& bytes);

// A fresh directory for one test, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string Str(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};
