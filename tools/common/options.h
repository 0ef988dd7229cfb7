// The command line of the tools, read as their peers read theirs:
// `--name VALUE`, `--name=VALUE`, `-x VALUE`, `-xVALUE`, flags joined
// (`-qf`), options before, between or after the operands, and `--` to end
// the options. A lone `-` is an operand (the tools refuse it by name).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum class OptionValue { None, Required, Optional };  // Optional: only as --name=VALUE

struct ToolOption {
  const char* longName;  // without the dashes
  char shortName;        // '\0' when it has none
  OptionValue value;
  int id;  // the caller's; kOperand is taken
};

constexpr int kOperand = -1;

struct ParsedArgument {
  int id;                // a ToolOption's id, or kOperand
  const char* value;     // the option's value (nullptr when none), or the operand
  std::string spelling;  // as written, for messages ("-j", "--jobs")
};

// False with *error set ("unknown option '--frob'", "--jobs needs a value",
// "--quiet takes no value") at the first argument it cannot read.
bool ReadCommandLine(int argc, char** argv, const ToolOption* options, size_t count,
                     std::vector<ParsedArgument>* arguments, std::string* error);

// True for "-", which would mean standard input or output.
bool IsStandardStreamName(const char* operand);
