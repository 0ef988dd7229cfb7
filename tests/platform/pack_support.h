// Package content for the packer's tests: real ZPF patches and script texts.
#pragma once

#include <string>

// A ZPF patch (no password) that turns `oldText` into `newText`.
std::string MakePatch(const std::string& oldText, const std::string& newText);

// A script text: a REXX comment block, CR LF line ends.
std::string ScriptText(const std::string& name);
