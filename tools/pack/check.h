// Proving a packed utility before it ships: it updates a scratch copy of the
// OLD tree, and the result must be the NEW tree.
#pragma once

#include <string>

// Copies OLD into a scratch folder mapped as drive V: (V:\VINTREL, found
// through LIBPATH), runs the utility there with /U and compares every file
// that the catalogues name with NEW: bytes, and for a file that OLD and NEW
// hold in different revisions the modification time to the second. Prints
// each difference, naming the file. True when there is none and the utility
// ended with exit status 0.
// `shown` is the name that the messages give the utility.
// A utility that carries no update package is refused before it runs; one
// that fails is reported with the end of its console, and its files are not
// compared (each would differ).
struct CheckDisplay {
  bool progress = false;  // the step under way, on one line of standard error
  bool success = true;    // the closing line when it passes
};
bool CheckUtility(const std::string& utility, const std::string& shown, const std::string& oldTree,
                  const std::string& newTree, const CheckDisplay& show);
