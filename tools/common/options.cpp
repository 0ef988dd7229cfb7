/*
 * Turns argv into an ordered list of ParsedArgument entries, one per option or operand, in the
 * order written. ReadCommandLine walks argv from index 1 and sorts each argument into an operand,
 * the `--` terminator, a long option or a short cluster. It hands long options to ReadLong and
 * short clusters to ReadShort, which look them up by linear search in the caller's table. The
 * index `next` is shared: it already points past the argument being read, so the helpers read
 * argv[*next - 1] and advance it when they take the following argument as a value.
 */
#include "tools/common/options.h"

#include <cstring>

namespace {

const ToolOption* FindLong(const ToolOption* options, size_t count, const std::string& name) {
  // When two entries share a long name, the first one in the table wins.
  for (size_t i = 0; i < count; ++i)
    if (name == options[i].longName) return &options[i];
  return nullptr;
}

const ToolOption* FindShort(const ToolOption* options, size_t count, char name) {
  // Entries with no short letter ('\0') are skipped, so they can only be reached by their long
  // name.
  for (size_t i = 0; i < count; ++i)
    if (options[i].shortName != '\0' && options[i].shortName == name) return &options[i];
  return nullptr;
}

// One `--name` or `--name=value` argument; *next is the index of the
// argument after it and moves on when the value is the next argument.
bool ReadLong(int argc, char** argv, int* next, const ToolOption* options, size_t count,
              std::vector<ParsedArgument>* arguments, std::string* error) {
  // The +2 skips the leading "--", which ReadCommandLine has already checked for.
  const char* text = argv[*next - 1] + 2;
  const char* equals = std::strchr(text, '=');
  // The name stops at the first '=': "--jobs=4=5" gives the name "jobs" and the value "4=5", and
  // "--=x" gives an empty name that is reported as unknown.
  std::string name = equals != nullptr ? std::string(text, size_t(equals - text)) : std::string(text);
  std::string spelling = "--" + name;
  const ToolOption* option = FindLong(options, count, name);
  if (option == nullptr) {
    *error = "unknown option '" + spelling + "'";
    return false;
  }
  const char* value = equals != nullptr ? equals + 1 : nullptr;
  if (value != nullptr && option->value == OptionValue::None) {
    *error = spelling + " takes no value";
    return false;
  }
  // An Optional option never takes the next argument: with `--check foo`, "foo" stays an operand.
  if (value == nullptr && option->value == OptionValue::Required) {
    if (*next >= argc) {
      *error = spelling + " needs a value";
      return false;
    }
    // The next argument is taken as it stands, even if it starts with a dash: "--out -q" sets the
    // value to "-q".
    value = argv[(*next)++];
  }
  arguments->push_back({option->id, value, spelling});
  return true;
}

// One `-abc` argument: flags, the last of which may take a value (`-j4`,
// `-j 4`).
bool ReadShort(int argc, char** argv, int* next, const ToolOption* options, size_t count,
               std::vector<ParsedArgument>* arguments, std::string* error) {
  // The +1 skips the single dash; each remaining character is looked up as a short option.
  const char* text = argv[*next - 1] + 1;
  for (const char* c = text; *c != '\0'; ++c) {
    std::string spelling = std::string("-") + *c;
    const ToolOption* option = FindShort(options, count, *c);
    if (option == nullptr) {
      *error = "unknown option '" + spelling + "'";
      return false;
    }
    // None and Optional letters take no value here, so any text after them is read as further
    // flags.
    if (option->value != OptionValue::Required) {
      arguments->push_back({option->id, nullptr, spelling});
      continue;
    }
    // The rest of the cluster is the value: "-qj4" gives -q, then -j with "4", and the return ends
    // the cluster.
    const char* value = c[1] != '\0' ? c + 1 : nullptr;
    if (value == nullptr) {
      if (*next >= argc) {
        *error = spelling + " needs a value";
        return false;
      }
      value = argv[(*next)++];
    }
    arguments->push_back({option->id, value, spelling});
    return true;
  }
  return true;
}

}  // namespace

bool ReadCommandLine(int argc, char** argv, const ToolOption* options, size_t count,
                     std::vector<ParsedArgument>* arguments, std::string* error) {
  // On failure, the vector keeps what was read before the failing argument.
  arguments->clear();
  bool optionsEnded = false;
  for (int next = 1; next < argc;) {
    const char* argument = argv[next++];
    // A lone "-" or a word without a dash is an operand. After "--", every argument is an operand,
    // even "-q" or a second "--".
    if (optionsEnded || argument[0] != '-' || argument[1] == '\0') {
      arguments->push_back({kOperand, argument, argument});
    } else if (std::strcmp(argument, "--") == 0) {
      optionsEnded = true;
    } else if (argument[1] == '-') {
      if (!ReadLong(argc, argv, &next, options, count, arguments, error)) return false;
    } else if (!ReadShort(argc, argv, &next, options, count, arguments, error)) {
      return false;
    }
  }
  return true;
}

// Only exactly "-" matches; "--" or "-x" do not.
bool IsStandardStreamName(const char* operand) { return std::strcmp(operand, "-") == 0; }
