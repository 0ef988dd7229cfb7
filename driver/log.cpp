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

// One open and close per message, so the log survives a crash of the run.
void AppendToLog(const char* text, size_t length) {
  if (logPath[0] == '\0') return;
  FILE* log = PlatformOpenFile(logPath, "a");
  if (log == nullptr) return;  // the header waits for a message that can be logged
  if (!headerWritten) {
    headerWritten = true;
    char stamp[64];
    FormatTimeStamp(stamp, sizeof stamp);
    fprintf(log, "\nMendra %s processing started at %s\n\n", LEVEL_NAME, stamp);
  }
  // The message is on the console already; a log that cannot take it has no
  // one else to tell.
  (void)fwrite(text, 1, length, log);
  (void)fclose(log);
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
  // A path cut to fit would name another file: such a log stays off.
  if (snprintf(logPath, sizeof logPath, "%s", path) >= static_cast<int>(sizeof logPath)) logPath[0] = '\0';
}

void ResetLog(void) {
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
