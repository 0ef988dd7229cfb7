/*
 * Helpers shared by the driver tests. TempDrive makes a fresh folder under /tmp and publishes it
 * through OS2_DRIVE_T, so OS/2 paths on drive T: land there, and its methods build host paths by
 * joining a relative path onto that root. Log comparisons pass through three helpers:
 * MaskTimeStamps makes a real log stable, while LogHeader and AsTextFile build the expected text
 * in the CR LF form the log file holds. The constants and text builders give the exact console
 * texts of a run, so tests can compare whole outputs. OS2_DRIVE_T holds the root of the most
 * recently built drive and is cleared when any drive is destroyed.
 */
#include "tests/driver/support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

// mkdtemp replaces the X's in place and returns null on failure; root_ then stays empty,
// OS2_DRIVE_T is set to an empty string and the destructor removes nothing.
TempDrive::TempDrive() {
  char pattern[] = "/tmp/mendra-driver-XXXXXX";
  const char* made = mkdtemp(pattern);
  root_ = made != nullptr ? made : "";
  // The overwrite flag 1 replaces a value left by an earlier drive.
  setenv("OS2_DRIVE_T", root_.c_str(), 1);
}

TempDrive::~TempDrive() {
  unsetenv("OS2_DRIVE_T");
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

// For root /tmp/mendra-driver-abc123, Host("INST/Mendra.Log") gives
// /tmp/mendra-driver-abc123/INST/Mendra.Log; the relative part is joined unchanged, so it must use
// forward slashes.
std::string TempDrive::Host(const std::string& relative) const { return root_ + "/" + relative; }

void TempDrive::MakeDir(const std::string& relative) const {
  // Creates every missing parent as well, and does nothing when the folder already exists.
  std::filesystem::create_directories(Host(relative));
}

void TempDrive::WriteFile(const std::string& relative, const std::string& content) const {
  WriteHostFile(Host(relative), content);
}

bool TempDrive::Exists(const std::string& relative) const { return std::filesystem::exists(Host(relative)); }

std::string TempDrive::ReadFile(const std::string& relative) const { return ReadHostFile(Host(relative)); }

std::string ReadHostFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  // Returns a marker instead of throwing, so an expectation against the text fails with a readable
  // value.
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteHostFile(const std::string& hostPath, const std::string& content) {
  // Binary mode writes the bytes as given, so "\r\n" stays two bytes; trunc drops any earlier
  // content.
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string MaskTimeStamps(const std::string& text) {
  // Matches two digits, two digits, four digits, then four colon-separated pairs, anywhere in the
  // text, not only inside a header line.
  static const std::regex stamp("[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(text, stamp, "DD-MM-YYYY hh:mm:ss:cc");
}

std::string LogHeader(const std::string& lineEnd) {
  // LogHeader("\n") gives an empty line, the header line and another empty line, which is how the
  // expected log begins.
  return lineEnd + "Mendra Mendra15.2 processing started at DD-MM-YYYY hh:mm:ss:cc" + lineEnd + lineEnd;
}

std::string AsTextFile(const std::string& text) {
  std::string file;
  for (char c : text) {
    // Every "\n" becomes "\r\n"; an input that already holds "\r\n" would come out as "\r\r\n", so
    // expected texts use bare line feeds.
    if (c == '\n') file += '\r';
    file += c;
  }
  return file;
}

const char BANNER[] =
    "\n"
    "MENDRA: Vintrel Professional Update Utility\n"
    "        Upgrade to Mendra level 2 (v1.5.2)\n"
    "(C) Copyright Corvane Systems 1994, 1996. All rights reserved.\n"
    "\n"
    "This Mendra uses embedded ZELTA patch technology.\n"
    "For more information about the ZELTA patch technology, please visit\n"
    "the Corvane Systems web site.\n"
    "\n";
const char MODULE_NOTE[] = "\nNote: path for VNTLCOMN.DLL not found by loading DLL.\n\n";
const char PATH_QUESTION[] = "Enter path to Vintrel installation: \n";
const char CONSENT_QUESTION[] = "\nOK to apply this fix? [yN]  ";
const char NOT_FOUND[] = "Error.  Could not find Vintrel Professional installation directory.\n";
const char NO_SPACE[] =
    "Error.  There is not enough disk space available on the drive where\n"
    "Vintrel Professional is installed to apply this mendra.\n";
const char ABORTED[] = "Aborted.  No Vintrel Professional files updated.\n";

std::string TargetLine(const std::string& installDir) {
  return "This mendra will update Vintrel Professional files in the following directory:\n\t [ " +
         installDir + " ]\n";
}

std::string SuccessText(const std::string& workDir) {
  return "\n"
         "Files for Vintrel Professional Mendra15.2 were successfully updated.\n"
         "You must reboot your computer to cause changes to take effect.\n"
         "\n"
         "A copy of the files updated by this mendra has been placed in the directory:\n"
         "\t[ " +
         workDir + " ]\n\n";
}

namespace {

// The warning with its middle paragraph: where the recovery script is, or
// that none could be written.
std::string RecoveryWarningAround(const std::string& workDir, const std::string& installDir,
                                  const std::string& scriptParagraph) {
  // Both directories are inserted as given; "\\PATCHED\\*.DLL" is appended to workDir to name the
  // staged DLLs the user must copy.
  return "\n"
         "Warning!\n"
         "\n"
         "The updated files contained in this mendra were not successfully installed to\n"
         "your system.\n"
         "\n"
         "To update your system, it is necessary to copy the DLL files contained in the\n"
         "following directory to your installation directory.\n"
         "\n"
         "\tCOPY " +
         workDir + "\\PATCHED\\*.DLL to " + installDir +
         "\n"
         "\n"
         "In order to copy these files, you must restart your computer using OS/2\n"
         "support floppy disks, or use the OS/2 Warp \"boot to command line\" processing\n"
         "using Alt+F1 during bootup.\n"
         "\n" +
         scriptParagraph +
         "\n"
         "This error should be reported to Corvane Systems Technical Support staff.\n";
}

}  // namespace

// Fills the middle paragraph with the place of the recovery batch file, naming installDir in
// quotes.
std::string RecoveryWarning(const std::string& workDir, const std::string& installDir) {
  return RecoveryWarningAround(workDir, installDir,
                               "An OS/2 batch file called 'MENDRA2.CMD' has been placed in the\n"
                               "directory '" +
                                   installDir + "' to help process these files.\n");
}
