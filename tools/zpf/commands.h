// The commands of the zpf tool. Each takes the arguments after its own name
// (argv[0] is the command name) and returns the process exit status:
// 0 success, 1 failure, 2 bad usage.
#pragma once

#include <cstdio>
#include <string>

int RunInfo(int argc, char** argv);
int RunApply(int argc, char** argv);
int RunDiff(int argc, char** argv);  // tools/zpf/diff_command.cpp

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Version line shared by the tool and its commands.
void PrintToolVersion(FILE* out);

// Prints the usage (help) or the version on standard output; returns kExitOk.
int ShowHelpOrVersion(bool help, const char* usage);

// Reports bad usage on standard error and returns kExitUsage.
int UsageError(const char* command, const char* message, const char* usage);

// True when the stream is a terminal (progress is shown only there).
bool IsTerminal(FILE* stream);

// The host path that a path on the command line names (drive letters mapped,
// backslashes turned into slashes); the path itself when it cannot be mapped.
std::string HostPathOf(const char* path);
