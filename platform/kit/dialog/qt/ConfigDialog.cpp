// The settings dialog over Qt: a modal property sheet with the kit's page and the caller's pages.
// It runs on the caller's thread and reuses the process's QApplication, or makes one for the time
// of the dialog.
#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QThread>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../KitSheet.h"
#include "halvex.h"
#include "platform/mfc/afxwin.h"

namespace {

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// One connection attempt, bounded by two seconds.
bool CanConnect(int family, const sockaddr* addr, socklen_t len) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, addr, len) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t el = sizeof err;
        ok = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
    ::close(fd);
    return ok;
}

bool CanConnectUnix(const std::string& path, bool abstract) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() + 2 > sizeof a.sun_path) return false;
    std::memcpy(a.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    return CanConnect(AF_UNIX, reinterpret_cast<sockaddr*>(&a), len);
}

// An X display named like ":0", "unix:0.0" or "host:1"; a form not understood here counts as
// reachable, so that only a display known to be absent is refused.
bool XDisplayReachable(const std::string& display) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos || display.find('/') != std::string::npos) return true;
    const std::string host = display.substr(0, colon);
    const size_t dot = display.find('.', colon);
    const std::string number =
        display.substr(colon + 1, dot == std::string::npos ? std::string::npos : dot - colon - 1);
    if (number.empty() || number.size() > 4 || number.find_first_not_of("0123456789") != std::string::npos)
        return true;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return CanConnectUnix(path, true) || CanConnectUnix(path, false);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(6000 + std::stoi(number));
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* r = res; r && !ok; r = r->ai_next)
        ok = CanConnect(r->ai_family, r->ai_addr, r->ai_addrlen);
    ::freeaddrinfo(res);
    return ok;
}

bool WaylandUsable(const std::string& display) {
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
    if (platforms.entryList({"libqwayland*"}, QDir::Files).isEmpty()) return false;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string path =
        display[0] == '/' ? display : std::string(runtime ? runtime : "") + "/" + display;
    return CanConnectUnix(path, false);
}

// Qt ends the process when its platform cannot start, which would take the host with it; so the
// display the variables name is tried first. Empty: usable; otherwise the reason, for the log.
// *platform is set when Qt must be told which platform to use.
std::string DisplayProblem(const char** platform) {
    *platform = nullptr;
    if (EnvSet("QT_QPA_PLATFORM")) return std::string();
    if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY"))
        return "no display (QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY are not set)";
    if (EnvSet("DISPLAY") && XDisplayReachable(std::getenv("DISPLAY"))) return std::string();
    if (EnvSet("WAYLAND_DISPLAY") && WaylandUsable(std::getenv("WAYLAND_DISPLAY"))) {
        *platform = "wayland";
        return std::string();
    }
    if (EnvSet("DISPLAY"))
        return std::string("the display \"") + std::getenv("DISPLAY") + "\" cannot be reached";
    return std::string("the Wayland display \"") + std::getenv("WAYLAND_DISPLAY") + "\" cannot be used";
}

// The application of one dialog; kept alive (with its arguments) exactly as long as needed.
class ApplicationScope {
  public:
    // forceOffscreen: used only for rendering to a file, where no window is ever shown.
    explicit ApplicationScope(bool forceOffscreen, const char* platform = nullptr) {
        if (QCoreApplication::instance()) return;
        m_argc = 1;
        if (forceOffscreen && !EnvSet("QT_QPA_PLATFORM")) platform = "offscreen";
        if (platform) {
            std::strncpy(m_platformName, platform, sizeof m_platformName - 1);
            m_argv[m_argc++] = m_platformArg;
            m_argv[m_argc++] = m_platformName;
        }
        m_argv[m_argc] = nullptr;
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }
    // A QCoreApplication without widgets cannot show a dialog.
    bool Usable() const { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }
    // Widgets live on the application's thread only: a host that runs its Qt application on one
    // thread and calls the driver from another must not have widgets made there (Qt aborts).
    bool OnItsThread() const {
        return QCoreApplication::instance() &&
               QCoreApplication::instance()->thread() == QThread::currentThread();
    }

  private:
    int m_argc = 0;
    char m_name[16] = "modbusdrv";
    char m_platformArg[16] = "-platform";
    char m_platformName[16] = "offscreen";
    char* m_argv[4] = {m_name, nullptr, nullptr, nullptr};
    std::unique_ptr<QApplication> m_app;
};

} // namespace

int IOConfigDialog(CConfigData& config, void* hwndParent, const char* title, CPtrList& pages) {
    if (KitSnapshotRequested()) return KitRenderSnapshot(config, title, pages);
    const char* platform = nullptr;
    if (!QCoreApplication::instance()) {
        // Never offscreen by itself: a modal dialog nobody can see would hang the host.
        const std::string problem = DisplayProblem(&platform);
        if (!problem.empty()) {
            Log(logDriver, "IOConfigDialog: %s, the settings dialog is not shown", problem.c_str());
            return -1;
        }
    }
    ApplicationScope app(false, platform);
    if (!app.Usable()) {
        Log(logDriver,
            "IOConfigDialog: the process runs a Qt application without widgets, the settings dialog "
            "is not shown");
        return -1;
    }
    if (!app.OnItsThread()) {
        Log(logDriver,
            "IOConfigDialog: called on a thread other than the one of the process's Qt application, "
            "the settings dialog is not shown");
        return -1;
    }
    return KitRunSheet(config, hwndParent, title, pages);
}

int IORenderConfigDialog(CConfigData& config, const char* title, CPtrList& pages, int pageIndex,
                         const char* pngPath) {
    ApplicationScope app(true);
    if (!app.Usable()) {
        Log(logDriver, "IORenderConfigDialog: the process runs a Qt application without widgets");
        return -1;
    }
    if (!app.OnItsThread()) {
        Log(logDriver, "IORenderConfigDialog: called on a thread other than the one of the process's Qt "
                       "application");
        return -1;
    }
    return KitRenderSheet(config, title, pages, pageIndex, pngPath);
}
