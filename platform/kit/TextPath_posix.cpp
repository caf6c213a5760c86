// Paths and texts on POSIX: the same bytes.
#include "TextPath.h"

namespace halvex {

std::filesystem::path PathFromText(const std::string& text) {
    return std::filesystem::path(text);
}

std::string TextFromPath(const std::filesystem::path& path) {
    return path.string();
}

} // namespace halvex
