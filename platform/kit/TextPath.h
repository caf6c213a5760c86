// Paths made from the driver's texts and back. The texts (settings values, dialog fields, the
// host's strings) are in the system's ANSI code page on Windows, as a host's are; the file system
// takes UTF-16 there, reached through the wide paths of std::filesystem. Elsewhere both are the
// same bytes.
#pragma once

#include <filesystem>
#include <string>

namespace halvex {

std::filesystem::path PathFromText(const std::string& text);
// A character the code page has no place for becomes '?': such a path is for showing only.
std::string TextFromPath(const std::filesystem::path& path);

} // namespace halvex
