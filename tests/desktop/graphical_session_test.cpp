#include "platform/desktop/graphical_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/desktop/desktop_entry.hpp"
#include "support/backend_environment.hpp"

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
        // It writes its display's number once it takes connections; one that hangs is given 10 s.
        char number[16] = {};
        pollfd written{ready[0], POLLIN, 0};
        if (pid_ > 0 && ::poll(&written, 1, 10'000) == 1 && ::read(ready[0], number, sizeof(number) - 1) > 0)
            display_ = ":" + std::to_string(std::atoi(number));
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

// The toolkit's options on the command line win over its variables.
TEST(GraphicalSession, TheToolkitsOptionsWinOverTheVariables) {
    const char* saved = std::getenv("QT_QPA_PLATFORM");
    const std::string previous = saved ? saved : "";
    ::setenv("QT_QPA_PLATFORM", "wayland;xcb:nomitshm", 1);
    std::string program = "kestro", platformOption = "--platform", platform = "offscreen", displayOption = "-display",
                display = ":5";
    char* arguments[] = {program.data(), platformOption.data(), platform.data(), displayOption.data(), display.data()};
    EXPECT_EQ(DisplayEnvironment::current(1, arguments).platforms, (std::vector<std::string>{"wayland", "xcb"}));
    auto given = DisplayEnvironment::current(5, arguments);
    EXPECT_EQ(given.platforms, std::vector<std::string>{"offscreen"});
    EXPECT_EQ(given.display, ":5");
    if (saved) ::setenv("QT_QPA_PLATFORM", previous.c_str(), 1); else ::unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
