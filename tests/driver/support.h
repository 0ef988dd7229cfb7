// Helpers of the driver tests: a temporary folder mapped as drive T:, and
// reading files back byte for byte.
#pragma once

#include <string>

// A fresh host folder, mapped as OS/2 drive T: (OS2_DRIVE_T) while it lives.
class TempDrive {
 public:
  TempDrive();
  ~TempDrive();
  TempDrive(const TempDrive&) = delete;
  TempDrive& operator=(const TempDrive&) = delete;

  // Host path of a path relative to the drive's root ("INST/Mendra.Log").
  std::string Host(const std::string& relative) const;
  void MakeDir(const std::string& relative) const;
  void WriteFile(const std::string& relative, const std::string& content) const;
  bool Exists(const std::string& relative) const;
  // Whole content, or "<missing>" when the file does not exist.
  std::string ReadFile(const std::string& relative) const;

 private:
  std::string root_;
};

std::string ReadHostFile(const std::string& hostPath);
void WriteHostFile(const std::string& hostPath, const std::string& content);

// Replaces every time stamp of a log header by "DD-MM-YYYY hh:mm:ss:cc".
std::string MaskTimeStamps(const std::string& text);

// The header block of a log, time stamp masked, with the given line end.
std::string LogHeader(const std::string& lineEnd);

// "\n" -> "\r\n": how a text written to the log stands in the file.
std::string AsTextFile(const std::string& text);

// Console and log texts of a run, as the user sees them.
extern const char BANNER[];
extern const char MODULE_NOTE[];
extern const char PATH_QUESTION[];  // the question and the line feed after the answer
extern const char CONSENT_QUESTION[];
extern const char NOT_FOUND[];
extern const char NO_SPACE[];
extern const char ABORTED[];
std::string TargetLine(const std::string& installDir);
std::string SuccessText(const std::string& workDir);
std::string RecoveryWarning(const std::string& workDir, const std::string& installDir);
