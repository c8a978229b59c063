#pragma once
// Whether the toolkit will find a display to open, asked before it starts: where none can be
// reached the toolkit would end the process with an abort, and the user would be told to
// reinstall it.

#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace platform {

// The connection the check opened to an X display, kept until the toolkit has opened its own: an X
// server resets when its last client leaves and refuses the connections that come meanwhile, so on
// a display with no other client (Xvfb, a bare xinit) the toolkit would fail now and then just
// after the check.
struct XDisconnect {
    void operator()(xcb_connection_t* connection) const;
};
using HeldDisplay = std::unique_ptr<xcb_connection_t, XDisconnect>;

// What decides where the toolkit shows its windows, as the process was started.
struct DisplayEnvironment {
    // The platforms asked for by name, in the order they are tried: the "-platform" argument, else
    // QT_QPA_PLATFORM (entries separated by ";", each maybe followed by ":options"). Empty: the
    // toolkit's own choice, Wayland where the session says so, else X11.
    std::vector<std::string> platforms;
    std::string display;         // DISPLAY, or the "-display" argument
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    bool waylandSocket = false;  // WAYLAND_SOCKET, a connection handed down ready
    std::string runtimeDir;      // XDG_RUNTIME_DIR, where a Wayland display's socket is
    std::string sessionType;     // XDG_SESSION_TYPE

    // This process's, from its arguments and environment.
    static DisplayEnvironment current(int argc, char** argv);
};

// Empty when a platform that `environment` allows can show windows: an X display or a Wayland
// compositor that answers, or a platform asked for by name that needs neither (offscreen, say).
// Otherwise the words for the user: which variable is missing, or which display could not be
// reached, and why (a server's refusal in its own words). Answers within seconds: an X display on
// another host is given about 2 s, once; a local one is tried again for about 1 s, since a server
// with no other client refuses for a moment as it resets. An X display that answered stays
// connected in `held`, where one is given.
std::string graphicalSessionProblem(const DisplayEnvironment& environment, HeldDisplay* held = nullptr);

}  // namespace platform
