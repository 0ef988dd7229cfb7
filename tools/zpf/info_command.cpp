// zpf info PATCH: every header field and the four strings, readable.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/tool_host.h"
#include "tools/common/options.h"
#include "tools/zpf/commands.h"
#include "zpf/format.h"
#include "zpf/zpf.h"

namespace {

// Prints the header fields and the four strings of a ZPF patch for the zpf info command. RunInfo
// parses the options and rejects standard input, directories and other non-regular files. It then
// calls ZPF_ReadHead to check the patch and fetch its strings, while ReadRawHeader decodes the
// header bytes itself for the fields the engine does not hand out. The header fields are printed
// whenever ZPF_ReadHead returns something other than 0 or -1, and the strings only when it returns
// 1. With --stored, StoredSizeOf loads the whole file and runs BundleStore on it to report the
// stored size and method.
constexpr const char* kUsage =
    "Usage: zpf info [--stored] PATCH\n"
    "Prints the header fields and the strings of the ZPF file PATCH.\n"
    "  --stored   also the size of PATCH as mendra-pack stores it (zstd -19,\n"
    "             or LZMA2 or the patch's streams where they save enough for\n"
    "             their slower decoding; a few seconds per megabyte)\n";

struct FileCloser {
  void operator()(FILE* file) const { (void)fclose(file); }  // only files read
};

// Bytes as text, with anything unprintable as \xNN, in double quotes.
void PrintText(const char* label, const char* text, size_t length) {
  printf("%-18s\"", label);
  // Stops at the first NUL even when length allows more, so a fixed-size field prints only up to
  // its terminator; quotes and backslashes are escaped so the quoted text stays unambiguous.
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\')
      printf("\\%c", c);
    else if (c >= 0x20 && c < 0x7F)
      putchar(c);
    else
      printf("\\x%02X", c);
  }
  puts("\"");
}

void PrintTime(const char* label, uint32_t value) {
  using namespace std::chrono;
  // value counts seconds since the Unix epoch: flooring to days gives the date and the remainder
  // the time of day, so 90061 prints as 1970-01-02 01:01:01.
  sys_seconds when{seconds(value)};
  sys_days day = floor<days>(when);
  year_month_day date{day};
  hh_mm_ss<seconds> clock{when - day};
  printf("%-18s%04d-%02u-%02u %02d:%02d:%02d UTC (%u)\n", label, int(date.year()), unsigned(date.month()),
         unsigned(date.day()), int(clock.hours().count()), int(clock.minutes().count()),
         int(clock.seconds().count()), value);
}

void PrintFields(const ZPF_HEADER& h) {
  PrintText("Magic:", h.magic, sizeof h.magic);
  // Only the first five bytes of version print as text; the sixth is shown on its own in hex on
  // the next line.
  PrintText("Version:", h.version, 5);
  printf("%-18s0x%02X\n", "Version byte 9:", static_cast<unsigned char>(h.version[5]));
  printf("%-18s0x%08X\n", "OLD CRC-32:", h.oldCrc);
  printf("%-18s0x%08X\n", "NEW CRC-32:", h.newCrc);
  printf("%-18s%u bytes\n", "NEW size:", h.newSize);
  printf("%-18s%u bytes\n", "Block size:", h.blockSize);
  printf("%-18s%u\n", "Block count:", h.blockCount);
  printf("%-18s%u bytes\n", "Control length:", h.controlLength);
  printf("%-18s%u\n", "Data offset:", h.dataOffset);
  PrintTime("NEW access time:", h.newAccessTime);
  PrintTime("NEW other time:", h.newOtherTime);
  PrintTime("NEW write time:", h.newWriteTime);
  // A zero password CRC is printed as no password; any other value as yes.
  printf("%-18s%s (CRC-32 0x%08X)\n", "Password:", h.passwordCrc != 0 ? "yes" : "no", h.passwordCrc);
  printf("%-18sauthor %u, OLD name %u, NEW name %u, comment %u\n", "String lengths:", h.authorNameLength,
         h.oldNameLength, h.newNameLength, h.commentLength);
  printf("%-18s0x0F: 0x%08X, 0x24: 0x%08X, 0x41: 0x%08X, 0x45: 0x%02X\n", "Unused fields:", h.unused0F,
         h.unused24, h.unused41, h.unused45);
  PrintText("Banner:", h.banner, sizeof h.banner);
}

void PrintStrings(const ZPF_HEADINFO& info) {
  PrintText("Author:", info.authorName, sizeof info.authorName);
  PrintText("OLD name:", info.oldName, sizeof info.oldName);
  PrintText("NEW name:", info.newName, sizeof info.newName);
  PrintText("Comment:", info.comment, sizeof info.comment);
}

// The raw header; false when the file cannot be read that far.
bool ReadRawHeader(const char* path, ZPF_HEADER* header) {
  // FileCloser closes the file on every return path.
  std::unique_ptr<FILE, FileCloser> file(PlatformOpenFile(path, "rb"));
  uint8_t bytes[ZPF_HEADER_SIZE];
  // A failed open and a file shorter than ZPF_HEADER_SIZE bytes both give false, leaving header
  // untouched.
  if (!file || fread(bytes, 1, sizeof bytes, file.get()) != sizeof bytes) return false;
  ZpfDecodeHeader(bytes, header);
  return true;
}

// The size and method the packer stores PATCH in: zstd, LZMA2 or streams
// where they are enough smaller, or as it is where none is smaller. False when the file
// cannot be read.
bool StoredSizeOf(const char* path, uint64_t* fileSize, uint64_t* storedSize, BundleMethod* method) {
  std::unique_ptr<FILE, FileCloser> file(PlatformOpenFile(path, "rb"));
  if (!file) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  if (ferror(file.get())) return false;
  const BundleResource resource{0, 0, bytes.data(), bytes.size(), BundleMethod::ZpfStreams};
  std::vector<uint8_t> stored;
  BundleEntry entry{};
  // The reported size is what BundleStore writes into stored, and the method is the one it records
  // in entry.
  BundleStore(resource, &stored, &entry);
  *fileSize = bytes.size();
  *storedSize = stored.size();
  *method = entry.method;
  return true;
}

const char* MethodName(BundleMethod method) {
  switch (method) {
    case BundleMethod::Zstd:
      return "zstd -19";
    case BundleMethod::Lzma2:
      return "LZMA2";
    case BundleMethod::ZpfStreams:
      return "streams";
    case BundleMethod::Stored:
      break;
  }
  // Stored, and any value outside the enumeration, fall through to this.
  return "as it is";
}

}  // namespace

int RunInfo(int argc, char** argv) {
  enum { kHelp, kVersion, kStored };
  static constexpr ToolOption kOptions[] = {{"help", 'h', OptionValue::None, kHelp},
                                            {"version", '\0', OptionValue::None, kVersion},
                                            {"stored", '\0', OptionValue::None, kStored}};
  std::vector<ParsedArgument> arguments;
  std::string error;
  if (!ReadCommandLine(argc, argv, kOptions, std::size(kOptions), &arguments, &error))
    return UsageError("info", error.c_str(), kUsage);
  const char* path = nullptr;
  bool stored = false;
  for (const ParsedArgument& argument : arguments) {
    if (argument.id == kStored) {
      stored = true;
      continue;
    }
    // Any argument other than --stored or an operand is help or version, which is shown at once
    // and ends the command.
    if (argument.id != kOperand) return ShowHelpOrVersion(argument.id == kHelp, kUsage);
    // A second operand is refused rather than ignored.
    if (path != nullptr) return UsageError("info", "expects one PATCH file", kUsage);
    path = argument.value;
  }
  if (path == nullptr) return UsageError("info", "expects one PATCH file", kUsage);
  if (IsStandardStreamName(path))
    return UsageError("info", "'-' (standard input) is not supported: name a file", kUsage);

  // The engine's reader would wait on a FIFO or read a device without end.
  PathKind kind = PlatformPathKind(HostPathOf(path).c_str());
  // Only folders and other kinds are refused here; a missing path is left to ZPF_ReadHead to
  // report.
  if (kind == PathKind::Folder || kind == PathKind::Other) {
    fprintf(stderr, "zpf info: %s: %s\n", path,
            kind == PathKind::Folder ? "Is a directory" : "Not a regular file");
    return kExitFailure;
  }

  // The engine's reader proves the file and reads the strings; the fields it
  // does not hand out come from the raw header.
  static ZPF_HEADINFO info;
  ZPF_STATUS result = ZPF_ReadHead(path, &info);
  ZPF_HEADER header;
  // By short-circuit, ReadRawHeader runs only when ZPF_ReadHead returned neither 0 nor -1; these
  // failures print nothing but the error.
  if (result == 0 || result == -1 || !ReadRawHeader(path, &header)) {
    fprintf(stderr, "zpf info: %s: %s\n", path, ZPF_LastErrorText());
    return kExitFailure;
  }
  printf("%-18s%s\n", "File:", path);
  PrintFields(header);
  // Any status other than 1 still shows the header fields above, then reports the error without
  // printing the strings.
  if (result != 1) {
    fprintf(stderr, "zpf info: %s: %s\n", path, ZPF_LastErrorText());
    return kExitFailure;
  }
  PrintStrings(info);
  if (stored) {
    uint64_t fileSize = 0, storedSize = 0;
    BundleMethod method = BundleMethod::Stored;
    if (!StoredSizeOf(path, &fileSize, &storedSize, &method)) {
      // errno holds the cause of the failed open or read in StoredSizeOf.
      fprintf(stderr, "zpf info: %s: cannot read it: %s\n", path, strerror(errno));
      return kExitFailure;
    }
    // An empty file shows 100.0% instead of dividing by zero; 300 stored bytes of 1000 show as
    // 30.0%.
    printf("%-18s%llu bytes of %llu (%.1f%%, %s as mendra-pack stores it)\n",
           "Stored size:", (unsigned long long)storedSize, (unsigned long long)fileSize,
           fileSize ? 100.0 * double(storedSize) / double(fileSize) : 100.0, MethodName(method));
  }
  return kExitOk;
}
