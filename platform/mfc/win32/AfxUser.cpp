// Message boxes and file dialogs of the system, and the end of a modal sheet from outside.
#include "AfxInternal.h"

#include <algorithm>

#include "platform/kit/TextPath.h"

namespace {

// The owner of a modal window: the top-level window of the given one, or else the window active
// now (as the framework does for a dialog given no parent), so that the sheet waits for it.
HWND OwnerOf(CWnd* owner) {
    if (owner && owner->m_hWnd && IsWindow(owner->m_hWnd)) return GetAncestor(owner->m_hWnd, GA_ROOT);
    return GetActiveWindow();
}

class Win32UserInterface : public IAfxUserInterface {
  public:
    int MessageBox(CWnd* pOwner, const char* text, const char* title, UINT nType) override {
        HWND owner = OwnerOf(pOwner);
        const std::string caption =
            title ? std::string(title) : (owner ? afxw::TextOf(owner) : std::string());
        const int answer = MessageBoxA(owner, text ? text : "", caption.c_str(), nType | MB_SETFOREGROUND);
        // Closing a Yes/No box without an answer counts as No, as it has no Cancel.
        if (answer == IDCANCEL && (nType & MB_TYPEMASK) == MB_YESNO) return IDNO;
        return answer;
    }

    BOOL FileDialog(const AfxFileDialogRequest& r, CString& path) override {
        std::filesystem::path chosen;
        if (!FileDialogPath(r, chosen)) return FALSE;
        path = halvex::TextFromPath(chosen);
        return TRUE;
    }

    // The system's wide dialog: a path of any characters comes back whole, whatever the code page.
    BOOL FileDialogPath(const AfxFileDialogRequest& r, std::filesystem::path& path) override {
        // "Name|pattern|Name|pattern||" as the framework writes it, in the system's form with zeros.
        std::wstring filter = halvex::PathFromText(r.filter.str()).native();
        for (wchar_t& c : filter)
            if (c == L'|') c = L'\0';
        if (!filter.empty()) filter += std::wstring(2, L'\0');
        std::vector<wchar_t> file(32768, L'\0');
        const std::wstring initial = halvex::PathFromText(r.fileName.str()).native();
        initial.copy(file.data(), std::min(initial.size(), file.size() - 1));
        const std::wstring defExt = halvex::PathFromText(r.defExt.str()).native();
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = OwnerOf(r.pOwner);
        ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
        ofn.lpstrFile = file.data();
        ofn.nMaxFile = SysDWORD(file.size());
        ofn.lpstrDefExt = defExt.empty() ? nullptr : defExt.c_str();
        // The host's current directory is not the dialog's to change.
        ofn.Flags = r.flags | OFN_EXPLORER | OFN_NOCHANGEDIR;
        const BOOL chosen = r.bOpen ? GetOpenFileNameW(&ofn) : GetSaveFileNameW(&ofn);
        if (!chosen) return FALSE;
        path = std::filesystem::path(std::wstring(file.data()));
        return TRUE;
    }
};

} // namespace

namespace afxbackend {

IAfxUserInterface& DefaultUserInterface() {
    static Win32UserInterface defaultInterface;
    return defaultInterface;
}

void ForceEndModalSheet(CPropertySheet* sheet) {
    // Without its window the modal loop ends, as a cancel.
    if (sheet->m_hWnd && IsWindow(sheet->m_hWnd)) DestroyWindow(sheet->m_hWnd);
}

} // namespace afxbackend
