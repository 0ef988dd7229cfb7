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
bool CheckUtility(const std::string& utility, const std::string& shown, const std::string& oldTree,
                  const std::string& newTree);
