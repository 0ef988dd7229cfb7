// Console and log output: LogPrintf, ReadKey, ProgressDot.
#include "driver/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/level.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

// Full name of the log file; empty until the run goes ahead.
char logPath[CCH_MAXPATH] = "";
// Set at the first successful open of the log, so each run gets one header.
bool headerWritten = false;
// The log, open from its first successful open to the end of the run, so
// that a message costs one write instead of a look-up and an open of the
// name. Every message is handed to the system before LogPrintf returns: a
// run killed after a message still leaves it in the log.
FILE* logFile = nullptr;

// Most messages fit here; longer ones get a buffer of their own.
constexpr size_t MESSAGE_BUFFER_SIZE = 1024;

// "05-03-1996 14:07:09:33": day, month, year, then the time of day.
void FormatTimeStamp(char* stamp, size_t size) {
  DATETIME now{};
  DosGetDateTime(&now);
  snprintf(stamp, size, "%02ld-%02ld-%02ld %02ld:%02ld:%02ld:%02ld", static_cast<long>(now.day),
           static_cast<long>(now.month), static_cast<long>(now.year), static_cast<long>(now.hours),
           static_cast<long>(now.minutes), static_cast<long>(now.seconds), static_cast<long>(now.hundredths));
}

void CloseLog() {
  // Each message was flushed as it was written: a close that fails has
  // nothing left to lose and no one to tell.
  if (logFile != nullptr) (void)fclose(logFile);
  logFile = nullptr;
}

// The open log. One that lost its name or gained a second one since it was
// opened is let go and the name opened again, as for each message before:
// a removed log is made anew, and a name that is now one of several names
// of a file (or a link) is not written through.
FILE* OpenLog() {
  if (logFile != nullptr && PlatformStreamHasOneName(logFile)) return logFile;
  CloseLog();
  if (logPath[0] == '\0') return nullptr;
  // Binary: the lines get their CR LF here, so that the stream stays an
  // ordinary one whose file can be examined.
  logFile = PlatformOpenFile(logPath, "ab");
  return logFile;
}

// The text with each "\n" written as CR LF, as the original system's text
// files have it.
void WriteText(FILE* log, const char* text, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '\n') continue;
    (void)fwrite(text + start, 1, i - start, log);
    (void)fwrite("\r\n", 1, 2, log);
    start = i + 1;
  }
  (void)fwrite(text + start, 1, length - start, log);
}

void AppendToLog(const char* text, size_t length) {
  FILE* log = OpenLog();
  if (log == nullptr) return;  // the header waits for a message that can be logged
  if (!headerWritten) {
    headerWritten = true;
    char stamp[64];
    char header[160];
    FormatTimeStamp(stamp, sizeof stamp);
    int headerLength =
        snprintf(header, sizeof header, "\nMendra %s processing started at %s\n\n", LEVEL_NAME, stamp);
    if (headerLength > 0 && static_cast<size_t>(headerLength) < sizeof header) {
      WriteText(log, header, static_cast<size_t>(headerLength));
    }
  }
  // The message is on the console already; a log that cannot take it has no
  // one else to tell. A stream that failed is let go, so that the next
  // message opens the log afresh rather than carry this one's remains.
  WriteText(log, text, length);
  if (fflush(log) != 0 || ferror(log) != 0) CloseLog();
}

}  // namespace

int LogPrintf(const char* format, ...) {
  char shortMessage[MESSAGE_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(shortMessage, sizeof shortMessage, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return length;
  }

  // A message longer than the fixed buffer is formatted again in full rather
  // than cut: the recovery text with a long installation directory needs it.
  char* message = shortMessage;
  size_t written = static_cast<size_t>(length);
  if (written >= sizeof shortMessage) {
    char* longMessage = static_cast<char*>(malloc(written + 1));
    if (longMessage != nullptr) {
      vsnprintf(longMessage, written + 1, format, again);
      message = longMessage;
    } else {
      written = sizeof shortMessage - 1;  // no memory: the part that fits is better than nothing
    }
  }
  va_end(again);

  (void)fwrite(message, 1, written, stdout);  // a lost console has no one to tell
  fflush(stdout);
  AppendToLog(message, written);

  if (message != shortMessage) free(message);
  return length;
}

void SetLogPath(const char* path) {
  CloseLog();
  // A path cut to fit would name another file: such a log stays off.
  if (snprintf(logPath, sizeof logPath, "%s", path) >= static_cast<int>(sizeof logPath)) logPath[0] = '\0';
}

void ResetLog(void) {
  CloseLog();
  logPath[0] = '\0';
  headerWritten = false;
}

int ReadKey(void) {
  int key = fgetc(stdin);
  return key == EOF ? 0 : key;
}

void ProgressDot(void) {
  fputs(".", stdout);
  fflush(stdout);
}
