// Writes a benchmark pair and its patch: OLD of SIZE bytes of pseudo-random
// data, NEW of the same size that copies OLD with scattered literal and
// substituted blocks and, as in a relinked executable, frequent short
// excursions: every 32nd block jumps up to 256 KB away, copies four blocks
// there and jumps back (as far as a jump reaches, the first 16 MB), and
// PATCH that rebuilds NEW from OLD.
//   zpf_bench_pair DIR SIZE_MB BLOCK_SIZE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zpf/format.h"
#include "zpf/zpf.h"

namespace {

class BitSink {
 public:
  void Put(int bit) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= uint8_t(1u << (bits_ % 8));
    ++bits_;
  }
  void PutCode(int code) {
    Put(code >> 1);
    Put(code & 1);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bits_ = 0;
};

uint64_t g_state = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

bool WriteAll(const std::string& path, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b = {}) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok =
      fwrite(a.data(), 1, a.size(), file) == a.size() && fwrite(b.data(), 1, b.size(), file) == b.size();
  return fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fputs("Usage: zpf_bench_pair DIR SIZE_MB BLOCK_SIZE\n", stderr);
    return 2;
  }
  std::string dir = argv[1];
  size_t size = size_t(strtoul(argv[2], nullptr, 10)) << 20;
  uint32_t blockSize = uint32_t(strtoul(argv[3], nullptr, 10));
  if (blockSize == 0 || blockSize > ZPF_MAX_BLOCK_SIZE || size == 0) return 2;

  std::vector<uint8_t> oldFile(size);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = Next();
    memcpy(&oldFile[i], &v, 8);
  }
  std::vector<uint8_t> newFile(size);
  BitSink bits;
  std::vector<uint8_t> data;
  uint32_t blocks = uint32_t((size + blockSize - 1) / blockSize);
  constexpr uint64_t kReach = 256 << 10;
  auto jump = [&](uint64_t to) {
    bits.PutCode(ZPF_OP_JUMP);
    for (int i = 0; i < 24; ++i) bits.Put(int((to >> i) & 1));
  };
  uint64_t oldPosition = 0;   // where OLD is read
  uint64_t mainPosition = 0;  // where the copy of OLD goes on after an excursion
  uint32_t excursionLeft = 0;
  for (uint32_t k = 0; k < blocks; ++k) {
    size_t at = size_t(k) * blockSize;
    size_t len = std::min<size_t>(blockSize, size - at);
    uint8_t* out = &newFile[at];
    uint32_t kind = k % 1024;
    bool substitute = false;
    if (excursionLeft == 0 && kind % 32 == 7 && mainPosition + kReach < ZPF_MAX_JUMP) {
      uint64_t low = mainPosition > kReach ? mainPosition - kReach : 0;
      oldPosition = low + Next() % (2 * kReach);
      jump(oldPosition);
      excursionLeft = 4;
    } else if (excursionLeft == 1) {  // back where the copy left off
      oldPosition = mainPosition;
      jump(oldPosition);
      excursionLeft = 0;
    } else if (kind == 300) {  // new bytes
      bits.PutCode(ZPF_OP_LITERAL);
      for (size_t j = 0; j < len; ++j) out[j] = uint8_t(Next()), data.push_back(out[j]);
      continue;                // a literal leaves OLD where it is
    } else if (kind == 900) {  // one byte changed
      bits.PutCode(ZPF_OP_SUBSTITUTE);
      substitute = true;
    } else {
      bits.PutCode(ZPF_OP_COPY);
    }
    if (excursionLeft > 1) --excursionLeft;
    for (size_t j = 0; j < len; ++j) out[j] = oldPosition + j < size ? oldFile[oldPosition + j] : 0;
    if (substitute) {
      for (size_t j = 0; j < len; ++j) bits.Put(j == 0 ? 0 : 1);
      out[0] = uint8_t(out[0] + 1);
      data.push_back(out[0]);
    }
    oldPosition += len;
    if (excursionLeft == 0) mainPosition = oldPosition;
  }
  bits.PutCode(ZPF_OP_COPY);  // the surplus empty block the carried patches end with

  ZPF_HEADER header{};
  memcpy(header.magic, "ZPF", 4);
  memcpy(header.version, "1.50", 5);
  header.oldCrc = CrcOfBuffer(oldFile.data(), oldFile.size(), 0);
  header.newCrc = CrcOfBuffer(newFile.data(), newFile.size(), 0);
  header.newSize = uint32_t(size);
  header.blockSize = uint16_t(blockSize);
  header.blockCount = blocks + 1;
  header.controlLength = uint32_t(bits.bytes().size());
  header.dataOffset = uint32_t(ZPF_HEADER_SIZE + header.controlLength);
  std::vector<uint8_t> patch(ZPF_HEADER_SIZE);
  ZpfEncodeHeader(header, patch.data());
  patch.insert(patch.end(), bits.bytes().begin(), bits.bytes().end());
  if (!WriteAll(dir + "/old.bin", oldFile) || !WriteAll(dir + "/new.bin", newFile) ||
      !WriteAll(dir + "/patch.zpf", patch, data)) {
    perror("zpf_bench_pair");
    return 1;
  }
  printf("bitmap %u bytes, data area %zu bytes\n", header.controlLength, data.size());
  return 0;
}
