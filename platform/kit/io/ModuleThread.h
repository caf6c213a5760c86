// A thread of the kit's links. On Windows it holds a reference on the module whose code it runs
// from its first instruction to its last (FreeLibraryAndExitThread), so that a host unloading the
// library while the thread still runs (FreeLibrary without drvStopComm) keeps the code in memory
// instead of killing the process when the thread wakes. Elsewhere it is a plain std::thread.
#pragma once

#include <functional>
#ifndef _WIN32
#include <thread>
#endif

namespace halvex_io {

class CModuleThread {
  public:
    CModuleThread() = default;
    // Starts the body on a new thread; throws std::system_error when no thread can be made, as
    // std::thread does.
    explicit CModuleThread(std::function<void()> body);
    ~CModuleThread(); // a thread still joinable is detached: its body owns what it uses
    CModuleThread(CModuleThread&& other) noexcept;
    CModuleThread& operator=(CModuleThread&& other) noexcept;
    CModuleThread(const CModuleThread&) = delete;
    CModuleThread& operator=(const CModuleThread&) = delete;

    // Waits for the end of the body. From the thread itself it returns at once, as a thread
    // cannot wait for its own end; the thread is then detached.
    void Join();
    void Detach();

  private:
#ifdef _WIN32
    void* m_handle = nullptr; // the thread's HANDLE
#else
    std::thread m_thread;
#endif
};

} // namespace halvex_io
