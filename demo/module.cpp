// Executable-like modules: a header, a code section of functions made of
// x86-style instructions, a data section with a dispatch table of function
// addresses, a string table, page-grouped relocation records and an export
// table. The new revision is the same model rebuilt after the edits a release
// makes (functions inserted, removed and changed, strings edited, data grown),
// so code shifts and many pointers change by the same offset.
#include <algorithm>

#include "demo/generator.h"

namespace {

// Kind of 32-bit reference an instruction carries. Render fills a Call field with a displacement,
// fills Data and String fields with an absolute loaded address and a relocation fixup, and leaves
// None untouched.
enum class Ref : uint8_t { None, Call, Data, String };

// One instruction as raw bytes, of which only the first length are emitted. For a reference, the
// four bytes at refAt stay zero here and Render fills them once the layout is known.
struct Insn {
  uint8_t bytes[10];
  uint8_t length;
  uint8_t refAt;  // offset of the 32-bit reference field
  Ref kind;
  uint32_t target;  // key of the function, data item or string referred to
};

// key identifies the function across Rebuild, while its position in Model::functions decides its
// address. An exported function also gets an export table entry carrying its name.
struct Function {
  uint32_t key;
  bool exported;
  std::string name;
  std::vector<Insn> insns;
};

struct DataItem {
  uint32_t key;
  Bytes bytes;
};

struct StringItem {
  uint32_t key;
  std::string text;
};

// The module's sections in emission order. Layout vectors are sized by the next counters and
// indexed by key, so every key ever issued must be below its counter. A removed key keeps its
// slot.
struct Model {
  std::string moduleName;
  std::string description;
  uint32_t imageBase;
  std::vector<Function> functions;
  std::vector<DataItem> data;
  std::vector<StringItem> strings;
  std::vector<uint32_t> dispatch;  // function keys
  uint32_t nextFunction = 0, nextData = 0, nextString = 0;
};

// Keys that a new instruction may refer to.
struct Targets {
  std::vector<uint32_t> functions, data, strings;
};

// Uniform choice among keys. keys must hold at least one key, which MakeModel's minimum counts
// ensure.
uint32_t Pick(Rng& rng, const std::vector<uint32_t>& keys) { return keys[rng.Below(keys.size())]; }

// Copies up to ten opcode bytes and counts them in length, so an instruction without a reference
// is exactly its bytes.
Insn Plain(std::initializer_list<uint8_t> bytes) {
  Insn insn{};
  for (uint8_t b : bytes) insn.bytes[insn.length++] = b;
  insn.kind = Ref::None;
  return insn;
}

// Appends a zeroed 4-byte reference field after the opcode, then trailing extra bytes. For
// example, a two-byte opcode with trailing 4 gives refAt 2 and length 10, which fills the whole
// bytes array.
Insn WithRef(std::initializer_list<uint8_t> opcode, Ref kind, uint32_t target, int trailing = 0) {
  Insn insn = Plain(opcode);
  insn.refAt = insn.length;
  insn.length = static_cast<uint8_t>(insn.length + 4 + trailing);
  insn.kind = kind;
  insn.target = target;
  return insn;
}

// Draws one of sixteen body forms. Cases 4 and 5 both make calls, so a call is twice as likely as
// any other single form. Reference forms pick their target from targets.
Insn BodyInsn(Rng& rng, const Targets& targets) {
  static const uint8_t kArgs[] = {0x08, 0x0C, 0x10, 0x14, 0x18};
  static const uint8_t kLocals[] = {0xFC, 0xF8, 0xF4, 0xF0, 0xEC};
  switch (rng.Below(16)) {
    case 0:
      return Plain({0x8B, 0x45, kArgs[rng.Below(5)]});
    case 1:
      return Plain({0x89, 0x45, kLocals[rng.Below(5)]});
    case 2:
      return Plain({0x8B, 0x4D, kArgs[rng.Below(5)]});
    case 3:
      return Plain({0x8B, 0x55, kLocals[rng.Below(5)]});
    case 4:
    case 5:
      return WithRef({0xE8}, Ref::Call, Pick(rng, targets.functions));
    case 6:
      return WithRef({0xA1}, Ref::Data, Pick(rng, targets.data));
    case 7:
      return WithRef({0xA3}, Ref::Data, Pick(rng, targets.data));
    case 8:
      return WithRef({0x68}, Ref::String, Pick(rng, targets.strings));
    // The reference sits in bytes 2 to 5, then a 32-bit immediate is written little-endian into
    // bytes 6 to 9. One draw in four gives a value below 0x10000; otherwise it is below 16.
    case 9: {
      Insn insn = WithRef({0xC7, 0x05}, Ref::Data, Pick(rng, targets.data), 4);
      uint32_t value = rng.Below(4) == 0 ? rng.Below(0x10000) : rng.Below(16);
      for (int i = 0; i < 4; ++i) insn.bytes[6 + i] = static_cast<uint8_t>(value >> (8 * i));
      return insn;
    }
    case 10:
      return Plain({0x83, 0xF8, static_cast<uint8_t>(rng.Below(32))});
    case 11:
      return Plain(
          {static_cast<uint8_t>(rng.Chance(50) ? 0x74 : 0x75), static_cast<uint8_t>(rng.Between(2, 60))});
    case 12:
      return Plain({0x33, 0xC0});
    case 13:
      return Plain({0x85, 0xC0});
    case 14:
      return Plain({0x83, 0xC4, static_cast<uint8_t>(4 * rng.Between(1, 6))});
    // Five bytes in which only the low byte of the immediate is set, so the value is below 256.
    default: {
      uint32_t value = rng.Below(256);
      return Plain({0xB8, static_cast<uint8_t>(value), 0, 0, 0});
    }
  }
}

// Every function is six fixed prologue instructions, 6 to 40 body instructions and six fixed
// epilogue instructions. Rebuild relies on this layout when it inserts after index 6 and treats
// everything but the first and last six as body.
Function MakeFunction(Rng& rng, uint32_t key, const Targets& targets) {
  Function f;
  f.key = key;
  f.exported = rng.Chance(8);
  f.name = "Vnt" + Identifier(rng);
  f.insns.push_back(Plain({0x55}));
  f.insns.push_back(Plain({0x8B, 0xEC}));
  f.insns.push_back(Plain({0x83, 0xEC, static_cast<uint8_t>(4 * rng.Between(1, 16))}));
  f.insns.push_back(Plain({0x53}));
  f.insns.push_back(Plain({0x56}));
  f.insns.push_back(Plain({0x57}));
  int body = static_cast<int>(rng.Between(6, 40));
  for (int i = 0; i < body; ++i) f.insns.push_back(BodyInsn(rng, targets));
  for (uint8_t b : {0x5F, 0x5E, 0x5B}) f.insns.push_back(Plain({b}));
  f.insns.push_back(Plain({0x8B, 0xE5}));
  f.insns.push_back(Plain({0x5D}));
  f.insns.push_back(Plain({0xC3}));
  return f;
}

// One pattern is chosen per item, and every pattern writes four bytes per word. An item is
// therefore 8 to 192 bytes long and never empty, which Rebuild needs when it flips a byte at a
// random index.
DataItem MakeDataItem(Rng& rng, uint32_t key) {
  DataItem item;
  item.key = key;
  uint32_t words = rng.Between(2, 48);
  uint32_t style = rng.Below(4);
  uint32_t base = rng.Below(1000);
  for (uint32_t i = 0; i < words; ++i) {
    switch (style) {
      case 0:
        Put32(item.bytes, base + i * rng.Between(1, 3));
        break;  // ascending table
      case 1:
        Put32(item.bytes, rng.Chance(70) ? 0 : rng.Below(0x100));
        break;  // sparse flags
      case 2:
        Put16(item.bytes, rng.Below(0x2000));
        Put16(item.bytes, 0);
        break;  // ids
      default:
        Put32(item.bytes, static_cast<uint32_t>(rng.Next()));
        break;  // constants
    }
  }
  return item;
}

// One of five message shapes. In case 3 the source escape yields a single backslash, and at most
// eight characters of the identifier are kept.
std::string MakeString(Rng& rng) {
  switch (rng.Below(5)) {
    case 0:
      return "Error %d: " + Sentence(rng);
    case 1:
      return Identifier(rng);
    case 2:
      return Sentence(rng) + " " + Sentence(rng);
    case 3:
      return "%s\\" + Identifier(rng).substr(0, 8) + ".DAT";
    default:
      return Sentence(rng);
  }
}

// Collects the keys still present, in section order, so new instructions only refer to live items.
Targets TargetsOf(const Model& m) {
  Targets t;
  for (const Function& f : m.functions) t.functions.push_back(f.key);
  for (const DataItem& d : m.data) t.data.push_back(d.key);
  for (const StringItem& s : m.strings) t.strings.push_back(s.key);
  return t;
}

// Counts scale with size as shares of the image divided by a typical item size. For example, size
// 100000 gives 553 functions, 150 data items and 270 strings, with floors of 4, 2 and 2. Keys are
// 0 to count-1 and listed before any function is built, so calls may point forward.
Model MakeModel(Rng& rng, uint32_t size, const std::string& name) {
  Model m;
  // The part of name before its first dot, or all of name when it has no dot.
  m.moduleName = name.substr(0, name.find('.'));
  m.description = "Vintrel Professional 15.1 (Mendra15.1)  Copyright Corvane Systems 1994, 1996";
  m.imageBase = 0x10000;
  uint32_t functionCount = std::max<uint32_t>(4, size * 62 / 100 / 112);
  uint32_t dataCount = std::max<uint32_t>(2, size * 12 / 100 / 80);
  uint32_t stringCount = std::max<uint32_t>(2, size * 13 / 100 / 48);
  Targets t;
  for (uint32_t i = 0; i < functionCount; ++i) t.functions.push_back(i);
  for (uint32_t i = 0; i < dataCount; ++i) t.data.push_back(i);
  for (uint32_t i = 0; i < stringCount; ++i) t.strings.push_back(i);
  for (uint32_t i = 0; i < functionCount; ++i) m.functions.push_back(MakeFunction(rng, i, t));
  for (uint32_t i = 0; i < dataCount; ++i) m.data.push_back(MakeDataItem(rng, i));
  for (uint32_t i = 0; i < stringCount; ++i) m.strings.push_back({i, MakeString(rng)});
  // count/6+1 entries, each a random function key, so the same key may appear more than once.
  for (uint32_t i = 0; i < functionCount / 6 + 1; ++i) m.dispatch.push_back(rng.Below(functionCount));
  m.nextFunction = functionCount;
  m.nextData = dataCount;
  m.nextString = stringCount;
  return m;
}

// Index in [from, size]: edits of a large module stay in its last tenth, as a
// release adds and reworks a few source files while most of the image only
// moves by whole sections.
size_t EditPosition(Rng& rng, size_t size, bool large) {
  // For size 2000 with large set, from is 1800 and the result lies in 1800..2000. The top value
  // equals size, which is valid for insert but not as an index, so callers that index clamp it.
  size_t from = large ? size - size / 10 : 0;
  return from + rng.Below(static_cast<uint32_t>(size - from + 1));
}

// The edits a rebuild of the next release makes.
void Rebuild(Rng& rng, Model& m) {
  m.description = "Vintrel Professional 15.2 (Mendra15.2)  Copyright Corvane Systems 1994, 1996";
  // n is the function count before any edit. It sizes every later edit loop, and large decides
  // whether edits stay in the last tenth.
  uint32_t n = static_cast<uint32_t>(m.functions.size());
  bool large = n > 1500;
  // Strings: some edited, a few new.
  for (uint32_t i = 0; i < m.strings.size() / 40 + 3; ++i) {
    // Only the text changes and the key stays, so references remain valid while the addresses of
    // later strings shift.
    size_t at = std::min(EditPosition(rng, m.strings.size(), large), m.strings.size() - 1);
    m.strings[at].text = MakeString(rng);
  }
  for (uint32_t i = 0; i < m.strings.size() / 60 + 2; ++i) {
    size_t at = EditPosition(rng, m.strings.size(), large);
    // A new string gets a fresh key. Nothing refers to it, but it still shifts every string placed
    // after it.
    m.strings.insert(m.strings.begin() + at, StringItem{m.nextString++, MakeString(rng)});
  }
  // Data section grown at its end, a few items changed.
  for (uint32_t i = 0; i < m.data.size() / 25 + 1; ++i) m.data.push_back(MakeDataItem(rng, m.nextData++));
  // XOR with a value from 1 to 255 always changes the chosen byte while leaving item lengths, and
  // so all addresses, unchanged.
  for (uint32_t i = 0; i < m.data.size() / 50 + 1; ++i) {
    DataItem& item = m.data[rng.Below(m.data.size())];
    item.bytes[rng.Below(item.bytes.size())] ^= static_cast<uint8_t>(rng.Between(1, 255));
  }
  // Functions removed; whatever referred to them refers to a neighbour now.
  std::vector<uint32_t> remap(m.nextFunction);
  // Identity map over every key issued so far. A removed function is mapped to the key of the
  // function just before it.
  for (uint32_t k = 0; k < m.nextFunction; ++k) remap[k] = k;
  // Stops once only two functions remain. The index is clamped to at least 1 so a predecessor
  // exists, and to at most size-1 so it is a valid index.
  for (uint32_t i = 0; i < n / 250 + 1 && m.functions.size() > 2; ++i) {
    size_t at = std::clamp<size_t>(EditPosition(rng, m.functions.size(), large), 1, m.functions.size() - 1);
    remap[m.functions[at].key] = m.functions[at - 1].key;
    m.functions.erase(m.functions.begin() + at);
  }
  auto resolve = [&](uint32_t key) {
    while (key < remap.size() && remap[key] != key) key = remap[key];
    return key;
  };
  // Calls and dispatch entries are resolved before any insertion. Without this, a reference could
  // name a removed key whose Layout address stays 0.
  for (Function& f : m.functions)
    for (Insn& insn : f.insns)
      if (insn.kind == Ref::Call) insn.target = resolve(insn.target);
  for (uint32_t& key : m.dispatch) key = resolve(key);
  // Functions inserted, and called from a few existing ones.
  Targets t = TargetsOf(m);
  // t was taken before this loop, so new functions only call functions that existed before it.
  // Each new function is called from one randomly chosen function, possibly itself. The call goes
  // at index 6, right after the prologue, and lengthens that caller by five bytes.
  for (uint32_t i = 0; i < n / 120 + 3; ++i) {
    size_t at = EditPosition(rng, m.functions.size(), large);
    Function f = MakeFunction(rng, m.nextFunction++, t);
    m.functions.insert(m.functions.begin() + at, f);
    Function& caller =
        m.functions[std::min(EditPosition(rng, m.functions.size(), large), m.functions.size() - 1)];
    caller.insns.insert(caller.insns.begin() + 6, WithRef({0xE8}, Ref::Call, f.key));
  }
  // Functions changed: anywhere by instructions of the same length (a fixed
  // constant, another call), in the edited part also by longer code.
  t = TargetsOf(m);
  for (uint32_t i = 0; i < n / 100 + 4; ++i) {
    bool inPlace = rng.Chance(50);
    size_t which = inPlace ? rng.Below(m.functions.size())
                           : std::min(EditPosition(rng, m.functions.size(), large), m.functions.size() - 1);
    Function& f = m.functions[which];
    // Number of body instructions, which excludes the six prologue and six epilogue instructions.
    // A call inserted at index 6 earlier counts as body.
    size_t body = f.insns.size() - 12;
    for (uint32_t j = rng.Between(1, 3); j > 0; --j) {
      size_t at = 6 + rng.Below(static_cast<uint32_t>(body));
      Insn insn = BodyInsn(rng, t);
      if (inPlace) {
        // Redraws up to 32 times for an instruction of the same byte length. If none matches, the
        // function is left as it was, so an in-place edit never moves later code.
        for (int tries = 0; tries < 32 && insn.length != f.insns[at].length; ++tries) insn = BodyInsn(rng, t);
        if (insn.length == f.insns[at].length) f.insns[at] = insn;
      } else {
        // Insertion lengthens the function and shifts every later function and, through Place,
        // possibly the later sections' loaded addresses.
        f.insns.insert(f.insns.begin() + at, insn);
      }
    }
  }
}

// Addresses of every key once the layout is fixed.
struct Layout {
  std::vector<uint32_t> function, data, string;
  uint32_t codeStart = 0, codeEnd = 0, dataStart = 0, dispatchStart = 0, dataEnd = 0, stringStart = 0,
           stringEnd = 0;
  // Loaded addresses: each section starts on a 64 KB boundary, so a section
  // moves in memory only when the one before it crosses such a boundary.
  uint32_t codeVa = 0, dataVa = 0, stringVa = 0;
  // Converts a file offset inside the named section to its loaded address; the offset must lie in
  // that section.
  uint32_t CodeVa(uint32_t offset) const { return codeVa + (offset - codeStart); }
  uint32_t DataVa(uint32_t offset) const { return dataVa + (offset - dataStart); }
  uint32_t StringVa(uint32_t offset) const { return stringVa + (offset - stringStart); }
};

constexpr uint32_t kHeaderSize = 0x200;
constexpr uint32_t kSectionAlign = 0x200;
constexpr uint32_t kObjectAlign = 0x10000;

// Rounds up to a multiple of a nonzero alignment, for example Align(0x213, 16) = 0x220.
uint32_t Align(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

uint32_t FunctionSize(const Function& f) {
  uint32_t size = 0;
  for (const Insn& insn : f.insns) size += insn.length;
  return size;
}

uint32_t Align(uint32_t value, uint32_t alignment);

// Assigns file offsets with exactly the padding Render emits. Functions start on 16-byte
// boundaries after the header, data items and NUL-terminated strings on 4-byte boundaries, and the
// dispatch table directly follows the data. Keys no longer present keep offset 0.
Layout Place(const Model& m) {
  Layout l;
  l.function.assign(m.nextFunction, 0);
  l.data.assign(m.nextData, 0);
  l.string.assign(m.nextString, 0);
  uint32_t at = kHeaderSize;
  l.codeStart = at;
  for (const Function& f : m.functions) {
    at = Align(at, 16);
    l.function[f.key] = at;
    at += FunctionSize(f);
  }
  l.codeEnd = at;
  at = Align(at, kSectionAlign);
  l.dataStart = at;
  for (const DataItem& d : m.data) {
    l.data[d.key] = at;
    at = Align(at + static_cast<uint32_t>(d.bytes.size()), 4);
  }
  l.dispatchStart = at;
  at += 4 * static_cast<uint32_t>(m.dispatch.size());
  l.dataEnd = at;
  at = Align(at, kSectionAlign);
  l.stringStart = at;
  for (const StringItem& s : m.strings) {
    l.string[s.key] = at;
    at = Align(at + static_cast<uint32_t>(s.text.size()) + 1, 4);
  }
  l.stringEnd = at;
  // With imageBase 0x10000, codeVa is 0x20000. A code length of 0x1F000 then puts dataVa at
  // Align(0x3F000, 0x10000) = 0x40000.
  l.codeVa = m.imageBase + kObjectAlign;
  l.dataVa = Align(l.codeVa + (l.codeEnd - l.codeStart), kObjectAlign);
  l.stringVa = Align(l.dataVa + (l.dataEnd - l.dataStart), kObjectAlign);
  return l;
}

// Relocation records grouped by 4 KB page: page address, count, then 16-bit
// entries of type 3 and the offset within the page.
void PutRelocations(Bytes& out, std::vector<uint32_t> fixups) {
  // fixups is taken by value, so sorting leaves the caller's list as it was. For example, 0x21004,
  // 0x21FF8 and 0x22010 give page 0x21000 with count 2 and entries 0x3004 and 0x3FF8, then page
  // 0x22000 with count 1 and entry 0x3010.
  std::sort(fixups.begin(), fixups.end());
  size_t i = 0;
  while (i < fixups.size()) {
    uint32_t page = fixups[i] & ~0xFFFu;
    size_t j = i;
    while (j < fixups.size() && (fixups[j] & ~0xFFFu) == page) ++j;
    Put32(out, page);
    Put16(out, static_cast<uint32_t>(j - i));
    for (; i < j; ++i) Put16(out, 0x3000 | (fixups[i] & 0xFFF));
  }
}

// Emits each section at the offsets Place computed. Any padding change here must be mirrored in
// Place, or every patched address will be off.
Bytes Render(const Model& m) {
  Layout l = Place(m);
  // Reserves the header space, which is filled only after the tables' offsets are known.
  Bytes out(kHeaderSize, 0);
  std::vector<uint32_t> fixups;
  // Code.
  for (const Function& f : m.functions) {
    // kHeaderSize is a multiple of 16, so padding the file to 16 lands each function on the offset
    // Place gave it.
    PadTo(out, 16, 0xCC);
    for (const Insn& insn : f.insns) {
      uint32_t at = static_cast<uint32_t>(out.size());
      out.insert(out.end(), insn.bytes, insn.bytes + insn.length);
      switch (insn.kind) {
        case Ref::Call:
          // Displacement from the end of the 4-byte field. A target at 0x400 from an instruction
          // at 0x300 with refAt 1 gives 0x400 - 0x305 = 0xFB. File offsets work here because code
          // offsets and code addresses differ by a constant.
          Patch32(out, at + insn.refAt, l.function[insn.target] - (at + insn.refAt + 4));
          break;
        case Ref::Data:
          Patch32(out, at + insn.refAt, l.DataVa(l.data[insn.target]));
          // The fixup records the loaded address of the field itself, not the address it points
          // to.
          fixups.push_back(l.CodeVa(at + insn.refAt));
          break;
        case Ref::String:
          Patch32(out, at + insn.refAt, l.StringVa(l.string[insn.target]));
          fixups.push_back(l.CodeVa(at + insn.refAt));
          break;
        case Ref::None:
          break;
      }
    }
  }
  PadTo(out, kSectionAlign, 0);
  // Data, then the dispatch table.
  for (const DataItem& d : m.data) {
    out.insert(out.end(), d.bytes.begin(), d.bytes.end());
    PadTo(out, 4, 0);
  }
  for (uint32_t key : m.dispatch) {
    // Each dispatch slot holds an absolute code address, so it needs its own fixup at the slot's
    // data address.
    fixups.push_back(l.DataVa(static_cast<uint32_t>(out.size())));
    Put32(out, l.CodeVa(l.function[key]));
  }
  PadTo(out, kSectionAlign, 0);
  // Strings.
  for (const StringItem& s : m.strings) {
    PutText(out, s.text);
    out.push_back(0);
    PadTo(out, 4, 0);
  }
  PadTo(out, kSectionAlign, 0);
  // The relocation and export tables lie after the last section, outside the three loaded ranges.
  uint32_t relocStart = static_cast<uint32_t>(out.size());
  PutRelocations(out, fixups);
  uint32_t exportStart = static_cast<uint32_t>(out.size());
  uint32_t ordinal = 1;
  // Exported functions get ordinals 1, 2, ... in function order. Each entry is a 2-byte ordinal, a
  // 4-byte code address, a length byte and the name.
  for (const Function& f : m.functions) {
    if (!f.exported) continue;
    Put16(out, ordinal++);
    Put32(out, l.CodeVa(l.function[f.key]));
    out.push_back(static_cast<uint8_t>(f.name.size()));
    PutText(out, f.name);
  }
  uint32_t exportEnd = static_cast<uint32_t>(out.size());
  PadTo(out, kSectionAlign, 0);

  // Header: a DOS stub, then the module header with the section table.
  Bytes header;
  PutText(header, "MZ");
  Put16(header, 0x90);
  Put16(header, 3);
  while (header.size() < 0x3C) header.push_back(0);
  // The 32-bit value at offset 0x3C points to offset 0x80, where the module header begins after
  // padding.
  Put32(header, 0x80);
  const uint8_t stub[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
  header.insert(header.end(), stub, stub + sizeof stub);
  PutText(header, "This program cannot be run in DOS mode.\r\r\n$");
  while (header.size() < 0x80) header.push_back(0);
  PutText(header, "LX");
  Put16(header, 0);
  Put32(header, 0x00020000);  // module flags: library
  // Fifteen 32-bit fields follow. They are the start and length of code, data, strings,
  // relocations and exports, plus the dispatch start, the three loaded addresses and the total
  // file size.
  for (uint32_t v :
       {l.codeStart, l.codeEnd - l.codeStart, l.dataStart, l.dataEnd - l.dataStart, l.dispatchStart,
        l.stringStart, l.stringEnd - l.stringStart, relocStart, exportStart - relocStart, exportStart,
        exportEnd - exportStart, l.codeVa, l.dataVa, l.stringVa, static_cast<uint32_t>(out.size())})
    Put32(header, v);
  header.push_back(static_cast<uint8_t>(m.moduleName.size()));
  PutText(header, m.moduleName);
  header.push_back(static_cast<uint8_t>(m.description.size()));
  PutText(header, m.description);
  // Overwrites the reserved zeros. The header must stay within kHeaderSize bytes, or it overwrites
  // the start of the code.
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

}  // namespace

// Both revisions come from one model, rendered before and after Rebuild, so the same seed
// reproduces both.
Revisions MakeModule(uint64_t seed, uint32_t size, const std::string& name) {
  Rng rng(seed);
  Model model = MakeModel(rng, size, name);
  Revisions r;
  r.oldContent = Render(model);
  // The edits draw from a second generator derived from seed, separate from the one that built the
  // model.
  Rng edits(seed ^ 0x5EEDF00DCAFEull);
  Rebuild(edits, model);
  r.newContent = Render(model);
  return r;
}
