// The reference floor of `zpf apply`: a decoder that does only what the
// format requires, and every check it requires. The patch and OLD are
// mapped (OLD populated up front), the header is proved (magic, version,
// limits, password), OLD's CRC-32 is summed over the mapping, NEW is built
// in one pass through a small reused buffer that is checksummed while hot
// and written with write(), and NEW is accepted only by its CRC-32; then
// its times are set. Bytes that a patch asks for past the end of OLD, of the
// bitmap or of the data area read as 0, as in the engine.
//   zpf_bench_reference PATCH OLD NEW [PASSWORD]
// Exit status: 0 NEW rebuilt and proved, 1 a check failed, 2 bad usage.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zpf/format.h"
#include "zpf/zpf.h"

namespace {

constexpr size_t kOutSize = 1 << 16;
alignas(64) uint8_t g_out[kOutSize + ZPF_MAX_BLOCK_SIZE];

struct Mapped {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
};

bool MapFile(const char* path, int flags, Mapped* view) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && st.st_size > 0) {
    void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | flags, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) view->bytes = static_cast<const uint8_t*>(p);
  }
  if (ok) view->size = uint64_t(st.st_size);
  close(fd);
  return ok;
}

// The control bits, read a word at a time; 0 past the bitmap's end.
struct Bits {
  const uint8_t* map;
  uint64_t length;
  uint64_t key8;
  uint64_t next = 0;

  // The bits from position on, the first lowest; at least 57 are real.
  uint64_t Peek() const {
    uint64_t byte = next >> 3;
    uint64_t word = 0;
    if (byte + 8 <= length) {
      memcpy(&word, map + byte, 8);
      word ^= key8;
    } else {
      for (uint64_t i = 0; byte + i < length && i < 8; ++i)
        word |= uint64_t(map[byte + i] ^ uint8_t(key8)) << (8 * i);
    }
    return word >> (next & 7);
  }
};

// Reads a stretch of a mapping; what lies past its end reads as 0.
inline void Take(uint8_t* to, const Mapped& from, uint64_t at, size_t size) {
  if (at <= from.size && size <= from.size - at) {
    memcpy(to, from.bytes + at, size);
    return;
  }
  size_t have = at < from.size ? size_t(from.size - at) : 0;
  if (have > 0) memcpy(to, from.bytes + at, have);
  memset(to + have, 0, size - have);
}

// NEW's bytes, written in pieces of exactly kOutSize bytes (the last
// excepted) so that every write covers whole pages of the file; the bytes of
// a block that crossed the mark move to the front.
struct Output {
  int fd;
  uint32_t crc = 0;
  size_t used = 0;
  bool failed = false;

  void Write(size_t size) {
    crc = CrcOfBuffer(g_out, size, crc);
    for (size_t done = 0; done < size;) {
      ssize_t wrote = write(fd, g_out + done, size - done);
      if (wrote <= 0) {
        failed = true;
        break;
      }
      done += size_t(wrote);
    }
  }
  // The full piece, when there is one.
  void WritePiece() {
    if (used < kOutSize) return;
    Write(kOutSize);
    used -= kOutSize;
    memmove(g_out, g_out + kOutSize, used);
  }
  void Flush() {
    Write(used);
    used = 0;
  }
};

int Fail(const char* what) {
  fprintf(stderr, "zpf_bench_reference: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fputs("Usage: zpf_bench_reference PATCH OLD NEW [PASSWORD]\n", stderr);
    return 2;
  }
  const char* password = argc == 5 ? argv[4] : "";
  Mapped patch;
  if (!MapFile(argv[1], 0, &patch)) return Fail("cannot map PATCH");
  if (patch.size < ZPF_HEADER_SIZE) return Fail("invalid patch");
  ZPF_HEADER h;
  ZpfDecodeHeader(patch.bytes, &h);
  if (memcmp(h.magic, "ZPF", 4) != 0 || memcmp(h.version, "1.50", 5) != 0) return Fail("invalid patch");
  if (!ZpfHeaderWithinLimits(h, patch.size)) return Fail("invalid patch");
  if (h.passwordCrc == 0) password = "";
  if (CrcOfString(password) != h.passwordCrc) return Fail("wrong password");

  Mapped old;
  if (!MapFile(argv[2], MAP_POPULATE, &old)) return Fail("cannot map OLD");
  if (CrcOfBuffer(old.bytes, old.size, 0) != h.oldCrc) return Fail("incorrect OLD");

  int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("cannot create NEW");
  Output out{fd};
  Bits bits{patch.bytes + ZpfBitmapOffset(h), h.controlLength,
            0x0101010101010101ULL * (PasswordKey(password) & 0xFF)};
  Mapped data{patch.bytes, patch.size};
  uint64_t dataAt = h.dataOffset;
  uint64_t oldAt = 0;
  uint32_t total = 0;
  const uint32_t blockSize = h.blockSize;
  for (uint32_t i = 0; i < h.blockCount;) {
    uint32_t len = blockSize < h.newSize - total ? blockSize : h.newSize - total;
    uint64_t w = bits.Peek();
    if ((w & 3) == 0 && len == blockSize && blockSize > 0) {
      // A run of full copy blocks: as many as the word shows, all at once.
      uint64_t zeros = w == 0 ? 56 : uint64_t(std::countr_zero(w));
      uint64_t run = zeros / 2;
      uint64_t full = (h.newSize - total) / blockSize;
      if (run > full) run = full;
      if (run > h.blockCount - i) run = h.blockCount - i;
      uint64_t room = (kOutSize - out.used) / blockSize;
      if (run > room) run = room;
      if (run == 0) {
        // Less than a block to the mark: one block, as any other.
        run = 1;
      }
      size_t bytes = size_t(run * blockSize);
      Take(g_out + out.used, old, oldAt, bytes);
      oldAt += bytes;
      out.used += bytes;
      out.WritePiece();
      bits.next += 2 * run;
      total += uint32_t(bytes);
      i += uint32_t(run);
      continue;
    }
    uint8_t* block = g_out + out.used;
    int code = int((w & 1) << 1 | ((w >> 1) & 1));
    bits.next += 2;
    switch (code) {
      case ZPF_OP_COPY:
        Take(block, old, oldAt, len);
        oldAt += len;
        break;
      case ZPF_OP_SUBSTITUTE:
        Take(block, old, oldAt, len);
        oldAt += len;
        for (uint32_t j = 0; j < len;) {
          uint64_t flags = bits.Peek();
          uint32_t take = len - j < 56 ? len - j : 56;
          uint64_t zeros = ~flags & (take == 64 ? ~0ULL : (1ULL << take) - 1);
          while (zeros != 0) {
            uint32_t k = uint32_t(std::countr_zero(zeros));
            block[j + k] = dataAt < data.size ? data.bytes[dataAt] : 0;
            ++dataAt;
            zeros &= zeros - 1;
          }
          bits.next += take;
          j += take;
        }
        break;
      case ZPF_OP_JUMP:
        oldAt = (w >> 2) & 0xFFFFFF;
        bits.next += 24;
        Take(block, old, oldAt, len);
        oldAt += len;
        break;
      default:
        Take(block, data, dataAt, len);
        dataAt += len;
        break;
    }
    out.used += len;
    out.WritePiece();
    total += len;
    ++i;
  }
  out.Flush();
  if (out.failed || close(fd) != 0) return Fail("cannot write NEW");
  if (out.crc != h.newCrc) return Fail("NEW corrupted");
  struct timespec times[2] = {{time_t(h.newAccessTime), 0}, {time_t(h.newWriteTime), 0}};
  (void)utimensat(AT_FDCWD, argv[3], times, 0);
  return 0;
}
