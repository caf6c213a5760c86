// POSIX threads of the kit: a plain std::thread.
#include "ModuleThread.h"

#include <utility>

namespace halvex_io {

CModuleThread::CModuleThread(std::function<void()> body) : m_thread(std::move(body)) {}

CModuleThread::~CModuleThread() {
    Detach();
}

CModuleThread::CModuleThread(CModuleThread&& other) noexcept : m_thread(std::move(other.m_thread)) {}

CModuleThread& CModuleThread::operator=(CModuleThread&& other) noexcept {
    if (this != &other) {
        Detach();
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

void CModuleThread::Join() {
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void CModuleThread::Detach() {
    if (m_thread.joinable()) m_thread.detach();
}

} // namespace halvex_io
