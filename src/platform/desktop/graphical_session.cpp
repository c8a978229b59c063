#include "platform/desktop/graphical_session.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

// A display reached over TCP is given this long to answer, once: a host that is off, or a network
// that drops the packets, would otherwise hold the start for a minute or more (the kernel's own
// tries at connecting).
constexpr auto networkPatience = std::chrono::seconds(2);
// A local server that resets, its last client just gone, refuses connections for a moment; it is
// tried again for this long in all.
constexpr auto resetPatience = std::chrono::seconds(1);
constexpr auto retryPause = std::chrono::milliseconds(20);

// Empty when `host` takes a TCP connection on `port` within networkPatience; otherwise why not. The
// connection is closed at once, before anything is said on it.
std::string unansweredHost(std::string host, int port) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    if (const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses); failed != 0) {
        return "its host \"" + host + "\" is not known (" + ::gai_strerror(failed) + ")";
    }
    const auto giveUp = std::chrono::steady_clock::now() + networkPatience;
    int why = ETIMEDOUT;
    for (const addrinfo* address = addresses; address; address = address->ai_next) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            why = ETIMEDOUT;
            break;
        }
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0) {
            why = errno;
            continue;
        }
        why = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        if (why == EINPROGRESS) {
            pollfd connecting{fd, POLLOUT, 0};
            const int ready = ::poll(&connecting, 1, static_cast<int>(left.count()));
            socklen_t size = sizeof(why);
            if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &why, &size) != 0) why = ETIMEDOUT;
        }
        ::close(fd);
        if (why == 0) break;
    }
    ::freeaddrinfo(addresses);
    if (why == 0) return {};
    if (why == ETIMEDOUT) {
        return host + " did not answer on port " + service + " within " +
               std::to_string(networkPatience.count()) + " s";
    }
    return host + " port " + service + ": " + std::strerror(why);
}

// What `run` writes to standard error, kept from it. libxcb writes there itself the reason a server
// gave for refusing a connection, at each try; the check says it once, in its own words. Standard
// error is the process's: the check runs before the app has other threads that could write there.
template <class Run>
std::string writtenToStandardError(Run run) {
    std::fflush(stderr);
    const int kept = ::memfd_create("kestro-display-check", MFD_CLOEXEC);
    const int standardError = kept >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
    if (standardError < 0 || ::dup2(kept, STDERR_FILENO) < 0) {
        if (standardError >= 0) ::close(standardError);
        if (kept >= 0) ::close(kept);
        run();
        return {};
    }
    run();
    std::fflush(stderr);
    ::dup2(standardError, STDERR_FILENO);
    ::close(standardError);
    std::string written;
    char part[512];
    ssize_t got;
    ::lseek(kept, 0, SEEK_SET);
    while (written.size() < 4096 && (got = ::read(kept, part, sizeof(part))) > 0) {
        written.append(part, static_cast<std::size_t>(got));
    }
    ::close(kept);
    return written;
}

// "Authorization required, but no authorization protocol specified\n\n" -> the words alone, on one
// line, without a closing full stop (the sentence that holds them has its own).
std::string oneLine(const std::string& text) {
    std::string line;
    bool space = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = !line.empty();
        } else {
            if (space) line += ' ';
            line += c;
            space = false;
        }
    }
    while (!line.empty() && line.back() == '.') line.pop_back();
    return line;
}

// Empty when the X server named by DISPLAY accepts a connection, which is then kept in `held`.
std::string xProblem(const std::string& display, HeldDisplay* held) {
    if (display.empty()) return "DISPLAY is not set";
    const std::string unreached = "the X display \"" + display + "\" (DISPLAY) could not be reached";
    char* hostName = nullptr;
    int number = 0;
    if (!xcb_parse_display(display.c_str(), &hostName, &number, nullptr)) {
        return unreached + ": that is not a display's name";
    }
    const std::string host = hostName;
    std::free(hostName);
    // A display on a host is reached over TCP, on port 6000 and the display's number.
    const bool overTcp = !host.empty() && host != "unix" && display.rfind("unix/", 0) != 0;
    if (overTcp) {
        if (auto why = unansweredHost(host, 6000 + number); !why.empty()) return unreached + ": " + why;
    }
    PipeSignalHeldBack pipeSignal;
    const auto giveUp = std::chrono::steady_clock::now() + resetPatience;
    int error = 0;
    std::string reason;
    while (true) {
        int screen = 0;
        HeldDisplay connection;
        reason =
            oneLine(writtenToStandardError([&] { connection.reset(xcb_connect(display.c_str(), &screen)); }));
        error = xcb_connection_has_error(connection.get());
        if (error == 0) {
            if (held) *held = std::move(connection);
            return {};
        }
        // Only a local server is tried again, which drops connections while it resets. One that
        // refused said why, and would at every try.
        if (!reason.empty() || error == XCB_CONN_CLOSED_PARSE_ERR ||
            error == XCB_CONN_CLOSED_INVALID_SCREEN || overTcp ||
            std::chrono::steady_clock::now() + retryPause >= giveUp) {
            break;
        }
        std::this_thread::sleep_for(retryPause);
    }
    if (!reason.empty()) {
        return "the X server of the display \"" + display + "\" (DISPLAY) refused the connection: " + reason;
    }
    switch (error) {
        case XCB_CONN_CLOSED_PARSE_ERR: return unreached + ": that is not a display's name";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return unreached + ": it has no such screen";
        default: return unreached + ": no X server runs there, or it closed the connection";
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
