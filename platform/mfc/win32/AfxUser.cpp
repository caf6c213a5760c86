// Message boxes and file dialogs of the system, and the end of a modal sheet from outside.
#include "AfxInternal.h"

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
        // "Name|pattern|Name|pattern||" as the framework writes it, in the system's form with zeros.
        std::string filter = r.filter.str();
        for (char& c : filter)
            if (c == '|') c = '\0';
        if (!filter.empty()) filter += std::string(2, '\0');
        std::vector<char> file(32768, '\0');
        const std::string& initial = r.fileName.str();
        initial.copy(file.data(), std::min(initial.size(), file.size() - 1));
        OPENFILENAMEA ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = OwnerOf(r.pOwner);
        ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
        ofn.lpstrFile = file.data();
        ofn.nMaxFile = DWORD(file.size());
        ofn.lpstrDefExt = r.defExt.IsEmpty() ? nullptr : r.defExt.c_str();
        // The host's current directory is not the dialog's to change.
        ofn.Flags = r.flags | OFN_EXPLORER | OFN_NOCHANGEDIR;
        const BOOL chosen = r.bOpen ? GetOpenFileNameA(&ofn) : GetSaveFileNameA(&ofn);
        if (!chosen) return FALSE;
        path = std::string(file.data());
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
