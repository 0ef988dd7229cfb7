// The product's REXX command scripts. Each begins with a comment block (the
// command processor runs a .cmd file as REXX only then), holds a table of
// entries and, run with `rexx NAME.cmd [TARGET]`, prints what it would
// register instead of touching the system. Lines end in CR LF.
#include "demo/generator.h"

namespace {

// One script family. extensions is a list ended by nullptr.
struct ScriptKind {
  const char* purpose;            // for the comment block
  const char* verb;               // what the script would do with each entry
  const char* fields;             // the four fields of an entry
  const char* const* extensions;  // product files it refers to
};

// Lists ended by nullptr, as HasExtension expects.
const char* const kPrograms[] = {"EXE", nullptr};
const char* const kModules[] = {"DLL", nullptr};
const char* const kBooks[] = {"HLP", "INF", nullptr};
const char* const kFilters[] = {"FLT", "DMD", nullptr};
const char* const kAny[] = {"EXE", "DLL", "HLP", "INF", nullptr};

// Order matters, because Entry picks an entry format by the kind's index in this array.
const ScriptKind kKinds[] = {
    {"Creates the Vintrel Professional folder and its program objects.", "object",
     "class|title|location|setup", kPrograms},
    {"Writes the Vintrel Professional entries of the user profile.", "profile entry",
     "application|key|value|file", kModules},
    {"Associates the Vintrel Professional document types with their programs.", "association",
     "type|filter|program|icon", kPrograms},
    {"Installs the Vintrel Professional print and import filters.", "filter", "name|file|driver|options",
     kFilters},
    {"Adds the Vintrel Professional books to the help index.", "help index entry", "book|file|topic|keywords",
     kBooks},
    {"Checks the Vintrel Professional modules on the library path.", "module", "module|file|path|version",
     kAny},
};
constexpr int kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// Compares the text after the last dot with each listed extension, case-sensitively. A name
// without a dot never matches.
bool HasExtension(const std::string& name, const char* const* extensions) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (const char* const* e = extensions; *e; ++e)
    if (ext == *e) return true;
  return false;
}

// Keeps what follows the last backslash or slash, or the whole name if it has neither.
std::string FileOnly(const std::string& name) {
  size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// kind must be an element of kKinds, since its format is chosen by pointer difference. %TARGET% is
// left in the text for the script's Fill routine to replace.
std::string Entry(Rng& rng, const ScriptKind& kind, const std::string& file) {
  std::string title = Identifier(rng);
  std::string words = Words(rng, static_cast<int>(rng.Between(1, 3)));
  switch (&kind - kKinds) {
    case 0:
      return "WPProgram|Vintrel " + words + "|<VINTREL_FOLDER>|EXENAME=%TARGET%\\" + file +
             ";STARTUPDIR=%TARGET%;OBJECTID=<VNT_" + title + ">;";
    case 1:
      return "Vintrel|" + title + "|%TARGET%\\" + file + "|OS2.INI";
    case 2:
      return "Vintrel " + words + "|*." + title.substr(0, 3) + "|%TARGET%\\" + file + "|%TARGET%\\" +
             title.substr(0, 8) + ".ICO";
    case 3:
      return title + "|%TARGET%\\" + file + "|" + title.substr(0, 8) + ".DRV|" + words;
    case 4:
      return "Vintrel " + words + "|%TARGET%\\" + file + "|" + title + "|" + words;
    default:
      return title.substr(0, 8) + "|" + file + "|%TARGET%|15." + std::to_string(rng.Between(0, 2));
  }
}

// Builds the script line by line, each line ending in CR LF.
std::string Render(const std::string& name, const ScriptKind& kind, const char* level,
                   const std::vector<std::string>& entries) {
  std::string s;
  auto line = [&](const std::string& text) { s += text + "\r\n"; };
  auto framed = [&](const std::string& text) {
    // Pads text to 72 characters so framed lines are 78 wide like the bar lines. Longer text is
    // not padded and runs past the frame.
    line("/* " + text + std::string(text.size() < 72 ? 72 - text.size() : 0, ' ') + " */");
  };
  std::string bar(74, '*');
  line("/*" + bar + "*/");
  framed(name);
  framed(kind.purpose);
  framed("Vintrel Professional, update level " + std::string(level));
  framed("(C) Copyright Corvane Systems 1994, 1996. All rights reserved.");
  line("/*" + bar + "*/");
  line("parse arg target");
  line("target = strip(target)");
  line("if target = '' then target = 'C:\\VINTREL'");
  line("say '" + name + ": level " + level + ", target' target");
  line("");
  for (size_t i = 0; i < entries.size(); ++i)
    line("entry." + std::to_string(i + 1) + " = '" + entries[i] + "'");
  line("entry.0 = " + std::to_string(entries.size()));
  line("");
  line("do i = 1 to entry.0");
  line("  call Register entry.i");
  line("end");
  line("say entry.0 '" + std::string(kind.verb) + " entries would be registered.'");
  line("exit 0");
  line("");
  line("/* Prints one entry with the target directory filled in. */");
  line("Register: procedure expose target");
  // Splits an entry on its first three pipes into the four fields named in kind.fields.
  line("  parse arg one '|' two '|' three '|' four");
  line("  say 'Would register " + std::string(kind.verb) + ":' Fill(one)");
  line("  say '    " + std::string(kind.fields) + ":' Fill(two) '|' Fill(three) '|' Fill(four)");
  line("  return");
  line("");
  line("/* Replaces every %TARGET% in a text by the target directory. */");
  line("Fill: procedure expose target");
  line("  parse arg text");
  line("  do forever");
  line("    at = pos('%TARGET%', text)");
  line("    if at = 0 then leave");
  // 8 is the length of %TARGET%, so the text resumes right after the placeholder.
  line("    text = left(text, at - 1) || target || substr(text, at + 8)");
  line("  end");
  line("  return text");
  return s;
}

}  // namespace

Revisions MakeScript(uint64_t seed, int index, const std::string& name,
                     const std::vector<std::string>& products) {
  Rng rng(seed);
  // index picks the kind modulo six. Only products with a matching extension are used, and a fixed
  // file name stands in when none match.
  const ScriptKind& kind = kKinds[index % kKindCount];
  std::vector<std::string> files;
  for (const std::string& p : products)
    if (HasExtension(p, kind.extensions)) files.push_back(FileOnly(p));
  if (files.empty()) files.push_back("VINTREL.EXE");
  // Sizes spread from about 1.5 KB to 7 KB over the six scripts.
  uint32_t count = 4 + 10 * static_cast<uint32_t>(index % kKindCount) + rng.Below(4);
  std::vector<std::string> entries;
  for (uint32_t i = 0; i < count; ++i) entries.push_back(Entry(rng, kind, files[rng.Below(files.size())]));
  Revisions r;
  std::string oldText = Render(name, kind, "Mendra15.1", entries);
  // The new revision appends count/8+1 entries, then replaces one entry anywhere, possibly a newly
  // appended one. The old entries therefore stay in place except at most one.
  for (uint32_t i = 0; i < count / 8 + 1; ++i)
    entries.push_back(Entry(rng, kind, files[rng.Below(files.size())]));
  entries[rng.Below(entries.size())] = Entry(rng, kind, files[rng.Below(files.size())]);
  std::string newText = Render(name, kind, "Mendra15.2", entries);
  // The text is copied byte for byte into the revisions.
  r.oldContent.assign(oldText.begin(), oldText.end());
  r.newContent.assign(newText.begin(), newText.end());
  return r;
}
