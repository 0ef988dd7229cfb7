// Where mendra-pack finds the utility's stub when --stub is not given.
#pragma once

#include <string>

// The stub installed with the packer (its place relative to the packer's own
// folder is fixed at build time), else the `mendra` beside the packer, as in
// a build tree. Empty when neither exists.
std::string DefaultStubPath();
