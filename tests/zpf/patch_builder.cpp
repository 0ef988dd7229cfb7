/*
 * Builds ZPF patch files for the tests. BitWriter packs control bits into bytes, and TestPatch
 * appends each block's code bits and data bytes. Finish then fills the header from what was built,
 * and Serialize lays out the header, the strings, the key-XORed bitmap and the data. Finish must
 * follow the last block, because controlLength and dataOffset come from the bitmap's size.
 */
#include "tests/zpf/patch_builder.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "zpf/zpf.h"

void BitWriter::Put(int bit) {
  // Bit n lands in bit n%8 of byte n/8, filling each byte from its low end. For example, Jump(16)
  // puts code bits 1,0 at bits 0 and 1, and position bit 4 at bit 6, so the first byte is 0x41.
  if (bits_ % 8 == 0) bytes_.push_back(0);
  if (bit) bytes_.back() |= uint8_t(1u << (bits_ % 8));
  ++bits_;
}

void BitWriter::PutLowFirst(uint32_t value, int count) {
  for (int i = 0; i < count; ++i) Put((value >> i) & 1);
}

void TestPatch::Substitute(const std::vector<bool>& keep, const Bytes& replacements) {
  bits.PutCode(ZPF_OP_SUBSTITUTE);
  // Each flag stands for one byte of the block; data only gets the replacements for false flags,
  // in order.
  for (bool k : keep) bits.Put(k ? 1 : 0);
  data.insert(data.end(), replacements.begin(), replacements.end());
}

void TestPatch::Finish(const Bytes& oldFile, const Bytes& newFile, uint16_t blockSize, uint32_t blockCount) {
  ZPF_HEADER& h = header;
  memcpy(h.magic, "ZPF", 4);
  memcpy(h.version, "1.50", 5);
  h.authorNameLength = uint8_t(author.size());
  h.oldNameLength = uint8_t(oldName.size());
  h.newNameLength = uint8_t(newName.size());
  h.commentLength = uint16_t(comment.size());
  h.oldCrc = Crc(oldFile);
  h.newCrc = Crc(newFile);
  h.newSize = uint32_t(newFile.size());
  h.blockSize = blockSize;
  h.blockCount = blockCount;
  // This counts whole bytes, so a partly filled last byte counts too.
  h.controlLength = uint32_t(bits.bytes().size());
  h.dataOffset = uint32_t(ZpfBitmapOffset(h) + h.controlLength);
  h.passwordCrc = CrcOfString(password.c_str());
  // Fixed times let the tests compare NEW's modification time with newWriteTime.
  h.newAccessTime = 1700000000;
  h.newOtherTime = 1700000001;
  h.newWriteTime = 1600000000;
  strcpy(h.banner, "test patch");
}

Bytes TestPatch::Serialize() const {
  Bytes out(ZPF_HEADER_SIZE);
  ZpfEncodeHeader(header, out.data());
  for (const std::string* s : {&author, &oldName, &newName, &comment})
    out.insert(out.end(), s->begin(), s->end());
  // Only the key's low byte is used, and only the bitmap is scrambled.
  uint8_t key = uint8_t(PasswordKey(password.c_str()));
  for (uint8_t b : bits.bytes()) out.push_back(b ^ key);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TestPatch LiteralPatch(const Bytes& oldFile, const Bytes& newFile, uint16_t blockSize) {
  TestPatch patch;
  uint32_t blocks = 0;
  // The last block may be short: 10 bytes at blockSize 4 gives blocks of 4, 4 and 2, so blocks is
  // 3.
  for (size_t at = 0; at < newFile.size(); at += blockSize, ++blocks)
    patch.Literal(Bytes(newFile.begin() + at, newFile.begin() + std::min(newFile.size(), at + blockSize)));
  patch.Finish(oldFile, newFile, blockSize, blocks);
  return patch;
}

Bytes PatternBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Crc(const Bytes& bytes) {
  uint32_t crc = 0;
  // An empty input gives 0, because the CRC starts from 0.
  for (uint8_t b : bytes) crc = CrcUpdate(b, crc);
  return crc;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zpf-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer.
  path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure instead of throwing, which matters inside a
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}
