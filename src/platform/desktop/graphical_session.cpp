#include "platform/desktop/graphical_session.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

namespace platform {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// "wayland;xcb:option=1" -> {"wayland", "xcb"}.
std::vector<std::string> platformNames(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        auto end = list.find(';');
        auto entry = list.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty()) names.emplace_back(entry);
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return names;
}

// An X server that resets closes the connections it had not yet set up, and writing the setup to
// one raises SIGPIPE, which would end the process without a word. The signal is held back in this
// thread while connecting, and one raised meanwhile is taken and dropped.
class PipeSignalHeldBack {
public:
    PipeSignalHeldBack() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    }
    ~PipeSignalHeldBack() {
        sigset_t pending;
        if (!sigismember(&before_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    PipeSignalHeldBack(const PipeSignalHeldBack&) = delete;
    PipeSignalHeldBack& operator=(const PipeSignalHeldBack&) = delete;

private:
    sigset_t pipe_;
    sigset_t before_;
};

// Empty when the X server named by DISPLAY accepts a connection, which is then kept in `held`.
std::string xProblem(const std::string& display, HeldDisplay* held) {
    if (display.empty()) return "DISPLAY is not set";
    PipeSignalHeldBack pipeSignal;
    int error = 0;
    // A server that resets, its last client just gone, refuses connections for a moment.
    for (int attempt = 0; attempt < 25; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int screen = 0;
        HeldDisplay connection(xcb_connect(display.c_str(), &screen));
        error = xcb_connection_has_error(connection.get());
        if (error == 0) {
            if (held) *held = std::move(connection);
            return {};
        }
        if (error == XCB_CONN_CLOSED_PARSE_ERR || error == XCB_CONN_CLOSED_INVALID_SCREEN) break;
    }
    std::string problem = "the X display \"" + display + "\" (DISPLAY) could not be reached";
    switch (error) {
        case XCB_CONN_CLOSED_PARSE_ERR: return problem + ": that is not a display's name";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return problem + ": it has no such screen";
        default: return problem + ": no X server runs there, or it refused the connection";
    }
}

// Empty when the Wayland compositor's socket accepts a connection.
std::string waylandProblem(const DisplayEnvironment& environment) {
    if (environment.waylandSocket) return {};
    const bool named = !environment.waylandDisplay.empty();
    // Without WAYLAND_DISPLAY a Wayland client tries the first display, "wayland-0".
    const std::string name = named ? environment.waylandDisplay : "wayland-0";
    std::string path = name;
    if (name.front() != '/') {
        if (environment.runtimeDir.empty()) {
            return named ? "XDG_RUNTIME_DIR is not set, where the socket of the Wayland display \"" + name +
                               "\" (WAYLAND_DISPLAY) would be"
                         : "WAYLAND_DISPLAY is not set";
        }
        path = environment.runtimeDir + "/" + name;
    }
    int why = ENAMETOOLONG;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() < sizeof(address.sun_path)) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = errno;
        } else {
            const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            why = errno;
            ::close(fd);
            if (connected) return {};
        }
    }
    if (!named) return "WAYLAND_DISPLAY is not set";
    return "the Wayland display \"" + name + "\" (WAYLAND_DISPLAY) could not be reached: its socket " + path +
           ": " + std::strerror(why);
}

bool isWaylandPlatform(const std::string& name) { return name.rfind("wayland", 0) == 0; }

}  // namespace

void XDisconnect::operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }

DisplayEnvironment DisplayEnvironment::current(int argc, char** argv) {
    DisplayEnvironment environment;
    std::string asked = variable("QT_QPA_PLATFORM");
    environment.display = variable("DISPLAY");
    // The toolkit's own options win over the variables; they take one or two dashes.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.substr(0, 2) == "--") argument.remove_prefix(1);
        if (argument == "-platform") asked = argv[++i];
        else if (argument == "-display") environment.display = argv[++i];
    }
    environment.platforms = platformNames(asked);
    environment.waylandDisplay = variable("WAYLAND_DISPLAY");
    environment.waylandSocket = !variable("WAYLAND_SOCKET").empty();
    environment.runtimeDir = variable("XDG_RUNTIME_DIR");
    environment.sessionType = variable("XDG_SESSION_TYPE");
    return environment;
}

std::string graphicalSessionProblem(const DisplayEnvironment& environment, HeldDisplay* held) {
    const std::string prefix = "Kestro needs a graphical session (X11 or Wayland), and ";
    bool x = false;
    bool wayland = false;
    if (environment.platforms.empty()) {
        if (environment.display.empty() && environment.waylandDisplay.empty() && !environment.waylandSocket &&
            (environment.sessionType != "wayland" || !waylandProblem(environment).empty())) {
            return prefix + "neither DISPLAY nor WAYLAND_DISPLAY is set";
        }
        wayland = !environment.waylandDisplay.empty() || environment.waylandSocket ||
                  environment.sessionType == "wayland";
        x = true;
    } else {
        for (const auto& name : environment.platforms) {
            if (name == "xcb") {
                x = true;
            } else if (isWaylandPlatform(name)) {
                wayland = true;
            } else {
                // One that shows no windows on a display (offscreen, minimal, vnc) or draws on the
                // screen itself: the toolkit tells what it lacks.
                return {};
            }
        }
    }
    std::string problems;
    if (wayland) {
        auto problem = waylandProblem(environment);
        if (problem.empty()) return {};
        problems = problem;
    }
    if (x) {
        auto problem = xProblem(environment.display, held);
        if (problem.empty()) return {};
        problems += (problems.empty() ? "" : "; and ") + problem;
    }
    return prefix + problems;
}

}  // namespace platform
