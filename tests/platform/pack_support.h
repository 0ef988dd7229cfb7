// Package content for the packer's tests: real ZPF patches and script texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A ZPF patch (no password) that turns `oldText` into `newText`.
std::string MakePatch(const std::string& oldText, const std::string& newText);

// Bytes of a pseudo-random pattern: nothing for a compressor to find, so a
// resource keeps its size when stored.
std::string Noise(size_t size, uint32_t seed);

// A script text: a REXX comment block, CR LF line ends.
std::string ScriptText(const std::string& name);
