// Proving a patch in memory (verify.h).
#include "tools/pack/verify.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "zpf/zpf.h"

namespace {

// NEW as the engine rebuilds it, compared with the NEW read from the tree as
// it is written: the rebuilt file is never held or stored. `written` counts
// every byte; the first that differs (or runs past NEW) sets `differs`.
struct RebuiltSink {
  const std::vector<uint8_t>* expected;
  uint64_t written = 0;
  bool differs = false;
};

ssize_t CompareWritten(void* cookie, const char* bytes, size_t size) {
  RebuiltSink& sink = *static_cast<RebuiltSink*>(cookie);
  const std::vector<uint8_t>& expected = *sink.expected;
  if (!sink.differs && (size > expected.size() - sink.written ||
                        std::memcmp(expected.data() + sink.written, bytes, size) != 0))
    sink.differs = true;
  sink.written += size;
  return ssize_t(size);
}

struct FileCloser {
  void operator()(FILE* file) const { (void)fclose(file); }  // memory streams: nothing to lose
};
typedef std::unique_ptr<FILE, FileCloser> Stream;

struct VerifyStreams {
  Stream old, rebuilt;
};

ZPF_STATUS OpenOldForVerify(void* context, uint32_t, FILE** oldFile) {
  *oldFile = static_cast<VerifyStreams*>(context)->old.get();
  return ZPF_OK;
}

ZPF_STATUS CreateRebuiltForVerify(void* context, FILE** newFile) {
  *newFile = static_cast<VerifyStreams*>(context)->rebuilt.get();
  return ZPF_OK;
}

// A read-only stream on bytes in memory; an empty one reads as an empty file.
FILE* ReadingStream(const std::vector<uint8_t>& bytes) {
  static uint8_t nothing = 0;
  // fmemopen only reads in mode "rb", whatever its pointer's constness.
  void* data = bytes.empty() ? &nothing : const_cast<uint8_t*>(bytes.data());
  return fmemopen(data, bytes.size(), "rb");
}

}  // namespace

bool VerifyPatchInMemory(const std::vector<uint8_t>& patch, const std::vector<uint8_t>& oldData,
                         const std::vector<uint8_t>& newData, std::string* error) {
  RebuiltSink sink{&newData};
  const cookie_io_functions_t compare{nullptr, CompareWritten, nullptr, nullptr};
  VerifyStreams streams{Stream(ReadingStream(oldData)), Stream(fopencookie(&sink, "wb", compare))};
  Stream patchStream(ReadingStream(patch));
  if (!streams.old || !streams.rebuilt || !patchStream) {
    *error = "verification failed: no memory for its streams";
    return false;
  }
  // The engine writes in pieces of its own: each goes to the comparison as it is.
  (void)setvbuf(streams.rebuilt.get(), nullptr, _IONBF, 0);
  ZPF_SetPassword("");
  ZPF_SetCallback(nullptr, 100);
  const ZPF_STREAM_HOOKS hooks{&streams, OpenOldForVerify, CreateRebuiltForVerify};
  const ZPF_STATUS status = ZPF_PatchStreams(patchStream.get(), &hooks, nullptr);
  streams.rebuilt.reset();  // hands on what the stream may still hold
  const bool same = status == ZPF_OK && !sink.differs && sink.written == newData.size();
  if (status != ZPF_OK)
    *error = std::string("verification failed: ") + ZPF_ErrorText(status) + " (status " +
             std::to_string(status) + ")";
  else if (!same)
    *error = "verification failed: the rebuilt file differs from NEW";
  return same;
}
