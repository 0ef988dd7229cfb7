/*
 * Builds test inputs for the packer: a ZPF patch encoded with default options from two texts, a CR
 * LF script text, and pseudo-random bytes that the same seed always reproduces.
 */
#include "tests/platform/pack_support.h"

#include <cstdint>
#include <vector>

#include "zpf/encoder.h"

std::string MakePatch(const std::string& oldText, const std::string& newText) {
  std::vector<uint8_t> patch;
  ZpfEncodeOptions options;
  ZpfEncode(reinterpret_cast<const uint8_t*>(oldText.data()), oldText.size(),
            reinterpret_cast<const uint8_t*>(newText.data()), newText.size(), options, &patch);
  return std::string(patch.begin(), patch.end());
}

std::string ScriptText(const std::string& name) { return "/* " + name + " */\r\nsay 'done'\r\n"; }

std::string Noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    // The state's bits from 23 upward are taken, and the char conversion keeps their low eight.
    byte = char(seed >> 23);
  }
  return bytes;
}
