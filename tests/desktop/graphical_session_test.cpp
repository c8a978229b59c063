#include "platform/desktop/graphical_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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
