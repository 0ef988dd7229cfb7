// Byte and text helpers shared by the file makers.
#include <cctype>

#include "demo/generator.h"

namespace {

// Vocabulary of the product's messages and help texts.
const char* const kWords[] = {
    "account", "active",  "address", "adjust",   "archive",   "backup",  "balance",  "batch",    "border",
    "buffer",  "cancel",  "catalog", "change",   "channel",   "check",   "client",   "close",    "column",
    "command", "connect", "control", "copy",     "current",   "cursor",  "data",     "database", "default",
    "delete",  "desktop", "device",  "dialog",   "directory", "display", "document", "drive",    "edit",
    "enable",  "entry",   "error",   "export",   "field",     "file",    "filter",   "folder",   "font",
    "form",    "format",  "frame",   "graph",    "group",     "header",  "help",     "history",  "import",
    "index",   "input",   "install", "invoice",  "item",      "journal", "key",      "label",    "layout",
    "ledger",  "level",   "library", "line",     "link",      "list",    "local",    "lock",     "macro",
    "margin",  "memory",  "menu",    "message",  "mode",      "module",  "network",  "notebook", "number",
    "object",  "open",    "option",  "order",    "output",    "page",    "palette",  "panel",    "path",
    "pointer", "port",    "preview", "print",    "printer",   "profile", "project",  "query",    "queue",
    "range",   "record",  "refresh", "region",   "register",  "report",  "request",  "reset",    "restore",
    "result",  "row",     "save",    "schedule", "screen",    "script",  "search",   "select",   "server",
    "session", "setting", "sheet",   "size",     "sort",      "source",  "status",   "style",    "summary",
    "system",  "table",   "target",  "template", "text",      "title",   "toolbar",  "total",    "transfer",
    "update",  "user",    "value",   "version",  "view",      "window",  "workspace"};
// Number of entries in kWords, the bound for random word picks.
constexpr uint32_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

}  // namespace

// 64-bit FNV-1a over the bytes of text, each treated as unsigned.
uint64_t HashText(const std::string& text) {
  uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// Picks count words at random and separates them by single spaces.
std::string Words(Rng& rng, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += kWords[rng.Below(kWordCount)];
  }
  return text;
}

// Joins 4 to 14 words, so the text is never empty. Its first letter is uppercased and a period is
// appended.
std::string Sentence(Rng& rng) {
  std::string text = Words(rng, static_cast<int>(rng.Between(4, 14)));
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ".";
}

// Joins 2 or 3 words with no separator, each with its first letter uppercased.
std::string Identifier(Rng& rng) {
  std::string name;
  int parts = static_cast<int>(rng.Between(2, 3));
  for (int i = 0; i < parts; ++i) {
    std::string word = kWords[rng.Below(kWordCount)];
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    name += word;
  }
  return name;
}

// Appends the low 16 bits little-endian; higher bits are dropped.
void Put16(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Appends all 32 bits little-endian.
void Put32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Overwrites four existing bytes little-endian, so at+4 must not exceed out.size().
void Patch32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Appends fill until the size is a multiple of alignment, which must be nonzero. It does nothing
// when the size is already aligned.
void PadTo(Bytes& out, size_t alignment, uint8_t fill) {
  while (out.size() % alignment != 0) out.push_back(fill);
}

// Compares the text after the last dot, uppercased first, so the check ignores case. Any other
// extension, or no dot at all, gives Module.
FileKind KindOfName(const std::string& name) {
  std::string ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (ext == "HLP") return FileKind::Help;
  if (ext == "INF") return FileKind::Book;
  if (ext == "FLT") return FileKind::Filter;
  if (ext == "DMD") return FileKind::ModelData;
  return FileKind::Module;
}
