// Windows threads of the kit: created with a reference on this module, which the thread gives back
// as its very last step.
#include "ModuleThread.h"

#include "syswin_begin.h"
#include <windows.h>
#include "syswin_end.h"

#include <memory>
#include <system_error>
#include <utility>

#include "halvex.h"

namespace halvex_io {

namespace {

struct Start {
    std::function<void()> body;
    HMODULE module = nullptr;
};

SysDWORD WINAPI ThreadMain(void* param) {
    HMODULE module;
    {
        const std::unique_ptr<Start> start(static_cast<Start*>(param));
        module = start->module;
        try {
            start->body();
        } catch (...) {
            // The thread ends; the host's process must not. Its owner sees the link go quiet.
            Log(logDriver, "I/O link: a thread of the link ended on an exception!");
        }
    }
    // Everything of this module is done: the reference goes, and with it maybe the module's code.
    ::FreeLibraryAndExitThread(module, 0);
    return 0;
}

} // namespace

CModuleThread::CModuleThread(std::function<void()> body) {
    auto start = std::make_unique<Start>();
    start->body = std::move(body);
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadMain),
                              &start->module))
        throw std::system_error(int(::GetLastError()), std::system_category(), "GetModuleHandleEx");
    const HANDLE h = ::CreateThread(nullptr, 0, &ThreadMain, start.get(), 0, nullptr);
    if (!h) {
        const SysDWORD e = ::GetLastError();
        ::FreeLibrary(start->module);
        throw std::system_error(int(e), std::system_category(), "CreateThread");
    }
    static_cast<void>(start.release()); // the thread owns it now
    m_handle = h;
}

CModuleThread::~CModuleThread() {
    Detach();
}

CModuleThread::CModuleThread(CModuleThread&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)) {}

CModuleThread& CModuleThread::operator=(CModuleThread&& other) noexcept {
    if (this != &other) {
        Detach();
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

void CModuleThread::Join() {
    if (!m_handle) return;
    const HANDLE h = static_cast<HANDLE>(m_handle);
    if (::GetThreadId(h) != ::GetCurrentThreadId()) ::WaitForSingleObject(h, INFINITE);
    Detach();
}

void CModuleThread::Detach() {
    if (m_handle) ::CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
}

} // namespace halvex_io
