#include "platform/desktop/graphical_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/desktop/desktop_entry.hpp"
#include "support/backend_environment.hpp"
#include "support/loopback_port.hpp"
#include "support/scoped_variable.hpp"

namespace {

namespace fs = std::filesystem;
using platform::DisplayEnvironment;
using platform::graphicalSessionProblem;

// A Unix socket at `path`; listening as a running compositor's does, or left behind by one that
// has gone.
int unixSocket(const fs::path& path, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    if (listening) {
        EXPECT_EQ(::listen(fd, 8), 0);
        return fd;
    }
    ::close(fd);
    return -1;
}

// An X server of the test's own, with no client but the test's: it resets whenever the last one
// leaves, as Xvfb or a bare xinit does.
class LoneXServer {
public:
    LoneXServer() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        const std::string fd = std::to_string(ready[1]);
        const char* arguments[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "64x64x24",
                                   nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, arguments[0], &actions, nullptr, const_cast<char**>(arguments), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // It writes its display's number and then a newline, in two writes, once it takes
        // connections; the pipe closed before the newline kills it (EPIPE). One that hangs is
        // given 10 s.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && number.find('\n') == std::string::npos && number.size() < 16) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd written{ready[0], POLLIN, 0};
            char part[16];
            ssize_t got = 0;
            if (left.count() <= 0 || ::poll(&written, 1, static_cast<int>(left.count())) != 1 ||
                (got = ::read(ready[0], part, sizeof(part))) <= 0)
                break;
            number.append(part, static_cast<size_t>(got));
        }
        if (number.find('\n') != std::string::npos) display_ = ":" + std::to_string(std::atoi(number.c_str()));
        ::close(ready[0]);
    }
    ~LoneXServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Which platform the toolkit may use decides which display must answer; one that needs none
// (offscreen) is let through whatever the variables say.
TEST(GraphicalSession, TheDisplaysThePlatformsNeedMustAnswer) {
    support::TemporaryFolder folder;
    const int compositor = unixSocket(folder.path() / "wayland-5", true);
    unixSocket(folder.path() / "wayland-9", false);

    DisplayEnvironment wayland;
    wayland.runtimeDir = folder.path().string();
    wayland.waylandDisplay = "wayland-5";
    EXPECT_EQ(graphicalSessionProblem(wayland), "");

    auto xcbOnly = wayland;
    xcbOnly.platforms = {"xcb"};
    EXPECT_EQ(graphicalSessionProblem(xcbOnly), "Kestro needs a graphical session (X11 or Wayland), and DISPLAY is not set");
    auto fallingBack = xcbOnly;
    fallingBack.platforms = {"xcb", "wayland"};
    EXPECT_EQ(graphicalSessionProblem(fallingBack), "");

    // A compositor's socket by its full path, or the first display where none is named.
    auto byPath = wayland;
    byPath.runtimeDir.clear();
    byPath.waylandDisplay = (folder.path() / "wayland-5").string();
    EXPECT_EQ(graphicalSessionProblem(byPath), "");
    fs::rename(folder.path() / "wayland-5", folder.path() / "wayland-0");
    auto unnamed = wayland;
    unnamed.waylandDisplay.clear();
    unnamed.sessionType = "wayland";
    EXPECT_EQ(graphicalSessionProblem(unnamed), "");
    unnamed.sessionType = "x11";
    EXPECT_NE(graphicalSessionProblem(unnamed).find("neither DISPLAY nor WAYLAND_DISPLAY is set"), std::string::npos);

    // A compositor gone, its socket left or not.
    auto stale = wayland;
    stale.waylandDisplay = "wayland-9";
    EXPECT_NE(graphicalSessionProblem(stale).find("the Wayland display \"wayland-9\" (WAYLAND_DISPLAY) could not be "
                                                  "reached: its socket " +
                                                  (folder.path() / "wayland-9").string() + ": Connection refused"),
              std::string::npos)
        << graphicalSessionProblem(stale);
    stale.waylandDisplay = "wayland-5";
    EXPECT_NE(graphicalSessionProblem(stale).find("No such file or directory"), std::string::npos);

    DisplayEnvironment nothing;
    EXPECT_EQ(graphicalSessionProblem(nothing),
              "Kestro needs a graphical session (X11 or Wayland), and neither DISPLAY nor WAYLAND_DISPLAY is set");
    nothing.platforms = {"offscreen"};
    EXPECT_EQ(graphicalSessionProblem(nothing), "");
    ::close(compositor);
}

// The check leaves a lone X server a client until the toolkit has connected: the server, reset as
// its last client leaves, refuses a connection that comes meanwhile (about one in twenty when
// the check had let go). A check that itself comes during a reset tries again.
TEST(GraphicalSession, TheXDisplayReachedIsHeldForTheToolkitAndAResetIsWaitedOut) {
    if (!platform::programExists("Xvfb", std::getenv("PATH") ? std::getenv("PATH") : ""))
        GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    LoneXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    DisplayEnvironment x;
    x.platforms = {"xcb"};
    x.display = server.display();
    int refused = 0;
    for (int start = 0; start < 200; ++start) {
        platform::HeldDisplay held;
        ASSERT_EQ(graphicalSessionProblem(x, &held), "") << "start " << start;
        ASSERT_TRUE(held);
        xcb_connection_t* toolkit = xcb_connect(x.display.c_str(), nullptr);
        refused += xcb_connection_has_error(toolkit) != 0;
        xcb_disconnect(toolkit);
    }
    EXPECT_EQ(refused, 0);
}

// A server that drops each connection it accepts, as one does while it resets, before the client
// has written its setup: the check says the display could not be reached, and the SIGPIPE of that
// write does not end the process. The client reads its authority (XAUTHORITY) between connecting
// and writing; a FIFO there holds it until the server has dropped the connection.
TEST(GraphicalSession, AServerDroppingEachConnectionAsItResetsIsReportedAndItsBrokenPipeIsNoDeath) {
    support::TemporaryFolder folder;
    const auto authority = folder.path() / "authority";
    ASSERT_EQ(::mkfifo(authority.c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The abstract socket a client tries first, of a display number nothing else has.
    sockaddr_un address{};
    socklen_t length = 0;
    int number = 300;
    for (; number < 400; ++number) {
        address = {};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
    }
    ASSERT_LT(number, 400) << "no free display number";
    ASSERT_EQ(::listen(listener, 8), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> dropped{0};
    std::thread server([&] {
        while (true) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0 || stop) {
                if (client >= 0) ::close(client);
                return;
            }
            // What the client writes now breaks its pipe (a socket closed would be seen by the
            // client's poll before it writes, which leaves only a moment's chance).
            ::shutdown(client, SHUT_RD);
            ++dropped;
            // Lets the client, waiting to read its authority, go on to write.
            while (!stop) {
                const int fifo = ::open(authority.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fifo >= 0) {
                    ::close(fifo);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(client);
        }
    });
    DisplayEnvironment x;
    x.platforms = {"xcb"};
    x.display = ":" + std::to_string(number);
    platform::HeldDisplay held;
    std::string problem;
    {
        support::ScopedVariable authorityFile("XAUTHORITY", authority.c_str());
        problem = graphicalSessionProblem(x, &held);
    }
    stop = true;
    const int waking = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(waking, reinterpret_cast<const sockaddr*>(&address), length);
    server.join();
    ::close(waking);
    ::close(listener);

    EXPECT_NE(problem.find("the X display \"" + x.display + "\" (DISPLAY) could not be reached"), std::string::npos)
        << problem;
    EXPECT_FALSE(held);
    EXPECT_GT(dropped, 1) << "tried again";
    sigset_t pending, blocked;
    sigpending(&pending);
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(sigismember(&blocked, SIGPIPE));
}

// A display on a host is reached over TCP: a port where nothing listens is said at once, in the
// system's words. (One that never answers is a case of the first run's.)
TEST(GraphicalSession, ADisplayOverTcpWhereNothingListensIsSaidAtOnce) {
    // A port of 127.0.0.1 held by a socket that does not listen.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int number = support::bindLoopbackPort(held, 6100, 6199) - 6000;
    ASSERT_GT(number, 0) << "no free port from 6100 to 6199";
    DisplayEnvironment x;
    x.platforms = {"xcb"};
    x.display = "127.0.0.1:" + std::to_string(number);
    EXPECT_EQ(graphicalSessionProblem(x),
              "Kestro needs a graphical session (X11 or Wayland), and the X display \"" + x.display +
                  "\" (DISPLAY) could not be reached: 127.0.0.1 port " + std::to_string(6000 + number) +
                  ": Connection refused");
    ::close(held);
}

// The toolkit's options on the command line win over its variables.
TEST(GraphicalSession, TheToolkitsOptionsWinOverTheVariables) {
    support::ScopedVariable asked("QT_QPA_PLATFORM", "wayland;xcb:nomitshm");
    std::string program = "kestro", platformOption = "--platform", platform = "offscreen", displayOption = "-display",
                display = ":5";
    char* arguments[] = {program.data(), platformOption.data(), platform.data(), displayOption.data(), display.data()};
    EXPECT_EQ(DisplayEnvironment::current(1, arguments).platforms, (std::vector<std::string>{"wayland", "xcb"}));
    auto given = DisplayEnvironment::current(5, arguments);
    EXPECT_EQ(given.platforms, std::vector<std::string>{"offscreen"});
    EXPECT_EQ(given.display, ":5");
}

}  // namespace
