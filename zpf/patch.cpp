// ZPF_Patch: proves the patch, its password, OLD and the target path, then
// rebuilds NEW block by block and accepts it only by its CRC-32.
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "zpf/engine_state.h"

namespace {

constexpr size_t kStreamBuffer = 1 << 16;

// Stream buffers of the one application that can run at a time.
uint8_t g_oldBuffer[kStreamBuffer];
uint8_t g_dataBuffer[kStreamBuffer];
uint8_t g_newBuffer[kStreamBuffer];

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads a stream through a buffer of its own so that a block of a few bytes
// costs no library call. Bytes past the end of the file read as 0.
class BufferedReader {
 public:
  BufferedReader(FILE* file, uint8_t* buffer) : file_(file), buffer_(buffer) {}

  void Seek(uint64_t offset) {
    if (offset >= start_ && offset <= start_ + end_) {
      position_ = size_t(offset - start_);
      return;
    }
    fseek(file_, long(offset), SEEK_SET);
    start_ = offset;
    position_ = end_ = 0;
  }

  void Read(uint8_t* out, size_t size) {
    while (size > 0) {
      if (position_ == end_ && !Refill()) {
        memset(out, 0, size);
        return;
      }
      size_t take = std::min(size, end_ - position_);
      memcpy(out, buffer_ + position_, take);
      position_ += take;
      out += take;
      size -= take;
    }
  }

  uint8_t ReadByte() {
    uint8_t byte;
    Read(&byte, 1);
    return byte;
  }

 private:
  bool Refill() {
    start_ += end_;
    position_ = end_ = 0;
    end_ = fread(buffer_, 1, kStreamBuffer, file_);
    return end_ > 0;
  }

  FILE* file_;
  uint8_t* buffer_;
  uint64_t start_ = 0;  // file offset of buffer byte 0
  size_t position_ = 0;
  size_t end_ = 0;
};

// Collects NEW's bytes and writes them in large pieces. Write errors are not
// examined: they show as a NEW file that fails the final check.
class BufferedWriter {
 public:
  BufferedWriter(FILE* file, uint8_t* buffer) : file_(file), buffer_(buffer) {}

  void Write(const uint8_t* data, size_t size) {
    if (used_ + size > kStreamBuffer) Flush();
    memcpy(buffer_ + used_, data, size);
    used_ += size;
  }

  void Flush() {
    if (used_ > 0) fwrite(buffer_, 1, used_, file_);
    used_ = 0;
    fflush(file_);
  }

 private:
  FILE* file_;
  uint8_t* buffer_;
  size_t used_ = 0;
};

// A bitmap too short for its blocks reads as 0 bits past its end.
int ReadControlBit() {
  ZpfEngineState& g = g_zpfEngine;
  if (g.cursorBit == 8) {
    ++g.cursorByte;
    g.cursorBit = 0;
  }
  int bit = g.cursorByte < g.bitmapLength ? (g.bitmap[g.cursorByte] >> g.cursorBit) & 1 : 0;
  ++g.cursorBit;
  return bit;
}

void ReadControlBytes(uint8_t* target, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t byte = 0;
    for (int bit = 0; bit < 8; ++bit) byte |= uint8_t(ReadControlBit() << bit);
    target[i] = byte;
  }
}

bool CallbackDue(uint32_t block, int32_t interval) {
  // An interval of 0 or below calls once, before the first block.
  return interval > 0 ? block % uint32_t(interval) == 0 : block == 0;
}

// Fills the block buffer with the block's len bytes according to its code.
void BuildBlock(uint8_t* block, uint32_t len, BufferedReader& old, BufferedReader& data) {
  int code = ReadControlBit() << 1;
  code |= ReadControlBit();
  switch (code) {
    case ZPF_OP_COPY:
      old.Read(block, len);
      break;
    case ZPF_OP_SUBSTITUTE:
      old.Read(block, len);
      for (uint32_t j = 0; j < len; ++j)
        if (ReadControlBit() == 0) block[j] = data.ReadByte();
      break;
    case ZPF_OP_JUMP: {
      uint8_t position[3];
      ReadControlBytes(position, sizeof position);
      old.Seek(uint32_t(position[0]) | uint32_t(position[1]) << 8 | uint32_t(position[2]) << 16);
      old.Read(block, len);
      break;
    }
    default:  // ZPF_OP_LITERAL
      data.Read(block, len);
      break;
  }
}

ZPF_STATUS ApplyBlocks(FILE* oldFile, FILE* newFile, FILE* patch, const ZPF_HEADER& header) {
  ZpfEngineState& g = g_zpfEngine;
  uint8_t key = uint8_t(PasswordKey(g.password));
  g.bitmap = g.allocateBitmap(header.controlLength);
  if (g.bitmap == nullptr) {
    g.lastStatus = ZPF_OUT_OF_MEMORY;
    return ZPF_OUT_OF_MEMORY;
  }
  g.bitmapLength = header.controlLength;
  ZpfReadOrZero(patch, g.bitmap, g.bitmapLength);
  for (size_t i = 0; i < g.bitmapLength; ++i) g.bitmap[i] ^= key;
  g.cursorByte = 0;
  g.cursorBit = 0;

  BufferedReader data(patch, g_dataBuffer);
  data.Seek(header.dataOffset);
  BufferedReader old(oldFile, g_oldBuffer);
  BufferedWriter output(newFile, g_newBuffer);
  int32_t interval = g.interval;
  uint32_t total = 0;
  uint8_t block[ZPF_MAX_BLOCK_SIZE];
  for (uint32_t i = 0; i < header.blockCount; ++i) {
    if (CallbackDue(i, interval) && g.callback != nullptr) g.callback();
    uint32_t len = std::min<uint32_t>(header.blockSize, header.newSize - total);
    BuildBlock(block, len, old, data);
    output.Write(block, len);
    total += len;
  }
  output.Flush();

  delete[] g.bitmap;
  g.bitmap = nullptr;
  g.bitmapLength = 0;
  return ZPF_OK;
}

ZPF_STATUS Finish(ZPF_STATUS status) {
  g_zpfEngine.lastStatus = status;
  return status;
}

void ResetPerPatchState() {
  ZpfEngineState& g = g_zpfEngine;
  g.lastStatus = ZPF_OK;
  g.authorName[0] = g.oldName[0] = g.newName[0] = g.comment[0] = '\0';
  g.bitmap = nullptr;
  g.bitmapLength = 0;
  g.cursorByte = 0;
  g.cursorBit = 0;
}

// Steps 4 to 6, and the format's limits right after the version: nothing
// later may overrun a buffer or loop without bound.
ZPF_STATUS ProveHeader(FILE* patch, ZPF_HEADER* header) {
  ZpfReadOrZero(patch, g_zpfEngine.header, ZPF_HEADER_SIZE);
  ZpfDecodeHeader(g_zpfEngine.header, header);
  if (memcmp(header->magic, "ZPF", 4) != 0) return ZPF_INVALID_ZPF;
  if (memcmp(header->version, "1.50", 5) != 0) return ZPF_VERSION_MISMATCH;
  if (!ZpfHeaderWithinLimits(*header, ZpfStreamSize(patch))) return ZPF_INVALID_ZPF;
  return ZPF_OK;
}

// Step 7: a file without password passes and empties the engine password.
ZPF_STATUS ProvePassword(const ZPF_HEADER& header) {
  if (header.passwordCrc == 0) memset(g_zpfEngine.password, 0, ZPF_PASSWORD_SIZE);
  return CrcOfString(g_zpfEngine.password) == header.passwordCrc ? ZPF_OK : ZPF_WRONG_PASSWORD;
}

void ReadTerminated(FILE* patch, char* target, size_t length) {
  size_t got = fread(target, 1, length, patch);
  target[got] = '\0';
}

// Step 8: brings the patch stream to the control bitmap.
void ReadStrings(FILE* patch, const ZPF_HEADER& header) {
  ZpfEngineState& g = g_zpfEngine;
  ReadTerminated(patch, g.authorName, header.authorNameLength);
  ReadTerminated(patch, g.oldName, header.oldNameLength);
  ReadTerminated(patch, g.newName, header.newNameLength);
  ReadTerminated(patch, g.comment, header.commentLength);
}

// Steps 9 to 11. Only a file that exists counts as already patched: a
// missing NEW whose revision is empty (CRC 0) is built, not skipped.
ZPF_STATUS ProveFiles(const ZPF_HEADER& header, const char* oldPath, const char* newPath) {
  if (PlatformPathExists(newPath) && CrcOfFile(newPath) == header.newCrc) return ZPF_ALREADY_PATCHED;
  if (!PlatformPathExists(oldPath)) return ZPF_CANT_OPEN_OLD;
  if (CrcOfFile(oldPath) != header.oldCrc) return ZPF_INCORRECT_OLD;
  return ZPF_OK;
}

bool EqualIgnoringAsciiCase(const char* a, const char* b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

// Step 13: equal texts, or another spelling of the same existing file, would
// let NEW cut OLD to length 0.
bool SameFile(const char* oldPath, const char* newPath) {
  return EqualIgnoringAsciiCase(oldPath, newPath) || PlatformSameFile(oldPath, newPath) == 1;
}

}  // namespace

ZPF_STATUS ZPF_Patch(const char* patchPath, const char* oldPath, const char* newPath) {
  if (g_zpfEngine.bitmap != nullptr) return Finish(ZPF_BUSY);
  ResetPerPatchState();

  File patch(PlatformOpenFile(patchPath, "rb"));
  if (!patch) return Finish(ZPF_CANT_OPEN_ZPF);
  ZPF_HEADER header;
  ZPF_STATUS status = ProveHeader(patch.get(), &header);
  if (status == ZPF_OK) status = ProvePassword(header);
  if (status != ZPF_OK) return Finish(status);
  ReadStrings(patch.get(), header);
  status = ProveFiles(header, oldPath, newPath);
  if (status != ZPF_OK) return Finish(status);

  File oldFile(PlatformOpenFile(oldPath, "rb"));
  if (!oldFile) return Finish(ZPF_CANT_OPEN_OLD);
  if (SameFile(oldPath, newPath)) return Finish(ZPF_SAME_FILE);
  File newFile(PlatformOpenFile(newPath, "wb"));
  if (!newFile) return Finish(ZPF_CANT_CREATE_NEW);

  status = ApplyBlocks(oldFile.get(), newFile.get(), patch.get(), header);
  patch.reset();
  oldFile.reset();
  newFile.reset();
  // NEW carries the patch's times whatever the blocks gave; a failure to
  // stamp them does not reject the file.
  PlatformSetFileTimes(newPath, header.newAccessTime, header.newWriteTime);
  if (status != ZPF_OK) return Finish(status);
  return Finish(CrcOfFile(newPath) == header.newCrc ? ZPF_OK : ZPF_NEW_CORRUPTED);
}
