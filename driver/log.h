// Console and log output. Every message about the update goes through
// LogPrintf: to the console, and appended to the log file once the run sets
// its path. The banner, the questions and the progress dots go to the console
// only.
#pragma once

// Formats the message (any length), writes it to standard output and flushes;
// appends it to the log file when the log path is set and the file opens,
// preceded once per run by the time-stamped header. Returns its length.
int LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets the log path once the run goes ahead ("%s\Mendra.Log" of the
// installation directory). A path longer than CCH_MAXPATH - 1 characters
// leaves the log off rather than cut it to the name of another file.
void SetLogPath(const char* path);

// Forgets the log path and the header mark, as at process start, so that one
// process can drive more than one run (tests).
void ResetLog(void);

// The next character of standard input (0 to 255), or 0 when none can be read.
int ReadKey(void);

// Progress callback of the patch engine: "." on the console, flushed.
void ProgressDot(void);
