// Paths and texts on Windows: texts in the ANSI code page, paths in UTF-16. (std::filesystem of
// MinGW would read a narrow text as Latin-1, which "€" or any Cyrillic name does not survive.)
#include "TextPath.h"

#include "syswin_begin.h"
#include <windows.h>
#include "syswin_end.h"

namespace halvex {

std::filesystem::path PathFromText(const std::string& text) {
    if (text.empty()) return std::filesystem::path();
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), &wide[0], n);
    return std::filesystem::path(wide);
}

std::string TextFromPath(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) return std::string();
    const int n =
        ::WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), &text[0], n, nullptr, nullptr);
    return text;
}

} // namespace halvex
