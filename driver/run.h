// The run sequence of the update utility: from the command line to the exit
// status of one update run.
#pragma once

// Longest installation directory the update accepts: every path composed
// from it must fit CCH_MAXPATH. The longest is a backup copy in the staging
// area, "<dir>\Mendra15.2\PATCHED\VNTBACK\" followed by an 8.3 name
// (40 characters more than the directory itself).
constexpr unsigned long MAX_INSTALL_DIR_LENGTH = 259 - 40;

// Runs one update; returns the exit status: 0 after success or when the user
// declines, 1 otherwise. Reads the console, writes the console and the log.
int MendraMain(int argc, char** argv);
