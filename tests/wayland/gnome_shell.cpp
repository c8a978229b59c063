/*
 * Starts a headless gnome-shell 48 on the given session bus with its own private system bus. It
 * then checks that the portal front end reports a GlobalShortcuts version, and opens a mutter
 * RemoteDesktop session whose virtual keyboard stands in for the user's keyboard. The constructor
 * goes step by step and stops at the first failure, leaving its reason in problem_ and the later
 * members unset. `type` and `remote` need the remote session it made, and `focused` reads the
 * shell's window list through the same client. Every bus call goes through client_->run with a raw
 * sd_bus connection.
 */
#include "wayland/gnome_shell.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

namespace wayland_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* remoteDesktop = "org.gnome.Mutter.RemoteDesktop";

// Polls `condition` every 50 ms until it holds or `limit` has passed; the condition is tested
// before the deadline, so it runs at least once even with a zero limit.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The major version `gnome-shell --version` says ("GNOME Shell 48.7"); 0 when it says none.
int shellVersion(std::string& said) {
    // The shell's error output is dropped; only its first line, at most 127 characters, ends up in
    // `said`.
    std::string command = std::string(GnomeShell::shell) + " --version 2>/dev/null";
    FILE* output = ::popen(command.c_str(), "r");
    if (!output) return 0;
    char line[128] = {};
    if (std::fgets(line, sizeof line, output)) said = line;
    ::pclose(output);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    // "GNOME Shell 48.7" has its first digit at index 12, and atoi stops at the '.', giving 48; no
    // output, or a line without digits, gives 0.
    auto digits = said.find_first_of("0123456789");
    return digits == std::string::npos ? 0 : std::atoi(said.c_str() + digits);
}

// Maps the key names `type` accepts to X keysyms: the six names in the table, and single lowercase
// letters, whose keysyms equal their ASCII codes. Anything else, uppercase letters and an empty
// name included, gives 0, which `type` treats as unknown.
std::uint32_t keysym(const std::string& name) {
    static const std::map<std::string, std::uint32_t> named{{"Control_L", 0xffe3}, {"Shift_L", 0xffe1},
                                                            {"Tab", 0xff09},       {"Escape", 0xff1b},
                                                            {"Return", 0xff0d},    {"space", 0x20}};
    if (auto found = named.find(name); found != named.end()) return found->second;
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return static_cast<std::uint32_t>(name[0]);
    return 0;
}

}  // namespace

GnomeShell::GnomeShell(PrivateBus& bus, const std::map<std::string, std::string>& environment,
                       const fs::path& folder)
    : bus_(bus), folder_(folder) {
    // Each check below sets problem_ and returns, so a caller must read problem() before using the
    // object.
    if (!fs::exists(shell)) {
        problem_ =
            "gnome-shell is not installed: GNOME 48 (Debian 13's default desktop) has the global shortcuts "
            "portal";
        return;
    }
    std::string said;
    // An unreadable version comes out as 0 and is refused along with those below 48.
    if (int version = shellVersion(said); version < 48) {
        problem_ = (said.empty() ? std::string("this gnome-shell") : said) +
                   " has no global shortcuts portal (GNOME 48 and later has; Debian 12 ships 43)";
        return;
    }
    for (const char* program : {provider, portalBackend, frontEnd}) {
        if (!fs::exists(program)) {
            problem_ = std::string(program) +
                       " is missing (scripts/install-deps.sh installs GNOME's portal on "
                       "Debian 13)";
            return;
        }
    }
    fs::create_directories(folder_);
    // The shell needs a system bus (accounts, login sessions); a private one without those
    // services is enough.
    systemBus_ = std::make_unique<PrivateBus>(folder_ / "system-bus");
    if (!systemBus_->started()) {
        problem_ = "the system bus for the shell did not start:\n" + systemBus_->log();
        return;
    }
    // The shell and the services the session bus starts get the caller's environment plus these;
    // WAYLAND_DISPLAY matches the socket name passed to the shell below.
    auto session = environment;
    session["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    session["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus_->address();
    session["XDG_CURRENT_DESKTOP"] = "GNOME";
    session["XDG_SESSION_DESKTOP"] = "gnome";
    session["XDG_SESSION_TYPE"] = "wayland";
    session["WAYLAND_DISPLAY"] = "wayland-gnome";
    session["GIO_USE_VFS"] = "local";
    session["GTK_A11Y"] = "none";
    session["NO_AT_BRIDGE"] = "1";
    if (!bus.offerSessionServices(session)) {
        problem_ = "the session bus did not take the system's session services:\n" + bus.log();
        return;
    }
    // Unsafe mode lets the test read the shell's window list, as the user sees the screen.
    shell_ = std::make_unique<Program>(
        std::vector<std::string>{shell, "--headless", "--unsafe-mode", "--wayland", "--no-x11",
                                 "--wayland-display", "wayland-gnome", "--virtual-monitor", "1280x800"},
        session, folder_ / "gnome-shell.log");
    // The client is made after the shell process starts; the wait polls for both the shell's name
    // and mutter's RemoteDesktop name, for up to 60 s.
    client_ = std::make_unique<BusService>(bus.address());
    if (!waitFor([&] { return client_->hasOwner("org.gnome.Shell") && client_->hasOwner(remoteDesktop); },
                 60s)) {
        problem_ = "gnome-shell did not start:\n" + logs();
        return;
    }
    // No call in this block reports its error: a failed version read leaves version at 0, and a
    // failed CreateSession or Start leaves remoteSession_ empty. Both turn into problems after the
    // block.
    std::uint32_t version = 0;
    client_->run([&](sd_bus* connection) {
        sd_bus_get_property_trivial(
            connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.GlobalShortcuts", "version", nullptr, 'u', &version);
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(connection, remoteDesktop, "/org/gnome/Mutter/RemoteDesktop", remoteDesktop,
                               "CreateSession", &error, &reply, "") >= 0) {
            const char* path = nullptr;
            if (sd_bus_message_read(reply, "o", &path) >= 0 && path) remoteSession_ = path;
        }
        sd_bus_message_unref(reply);
        // Freed here so that the Start call can reuse the same error.
        sd_bus_error_free(&error);
        // Start is tried only when CreateSession returned a path; if it fails, the path is dropped
        // so that type() refuses to send keys.
        if (!remoteSession_.empty() &&
            sd_bus_call_method(connection, remoteDesktop, remoteSession_.c_str(),
                               "org.gnome.Mutter.RemoteDesktop.Session", "Start", &error, nullptr, "") < 0) {
            remoteSession_.clear();
        }
        sd_bus_error_free(&error);
    });
    if (version == 0) {
        problem_ = "GNOME's portal offers no global shortcuts:\n" + logs();
        return;
    }
    if (remoteSession_.empty()) {
        problem_ = "mutter gave no remote desktop session for the keyboard:\n" + logs();
        return;
    }
    // A session starts in the overview, whose search takes the keys: the user leaves it first.
    auto overview = [&] {
        int active = 0;
        client_->run([&](sd_bus* connection) {
            sd_bus_get_property_trivial(connection, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                        "OverviewActive", nullptr, 'b', &active);
        });
        return active != 0;
    };
    // The result is ignored: this only gives the overview up to 5 s to open, so that Escape is not
    // sent before it.
    waitFor(overview, 5s);
    type({"Escape"});
    if (!waitFor([&] { return !overview(); }, 5s))
        problem_ = "the shell's overview did not close:\n" + logs();
}

// The bus client goes first, then the shell is stopped; shell_ is null when the constructor gave
// up before starting it.
GnomeShell::~GnomeShell() {
    client_.reset();
    if (shell_) shell_->stop();
}

// Calls `member` on the remote session with one keysym and a pressed flag (1 down, 0 up) under
// signature "ub"; true when the call succeeded.
bool GnomeShell::remote(const char* member, const char* signature, std::uint32_t key, int pressed) {
    int result = -1;
    client_->run([&](sd_bus* connection) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        result = sd_bus_call_method(connection, remoteDesktop, remoteSession_.c_str(),
                                    "org.gnome.Mutter.RemoteDesktop.Session", member, &error, nullptr,
                                    signature, key, pressed);
        sd_bus_error_free(&error);
    });
    return result >= 0;
}

// "Shift_L+Tab" presses Shift_L then Tab, and releases Tab then Shift_L. An empty chord, or an
// empty part as in "Control_L+", gives keysym 0 and returns false before any key of that chord is
// sent. A refused call returns false at once, leaving later chords untyped.
bool GnomeShell::type(const std::vector<std::string>& chords) {
    if (remoteSession_.empty()) return false;
    for (const auto& chord : chords) {
        std::vector<std::uint32_t> keys;
        // start runs one past each '+': for "Control_L+p" the parts end at 9 and then at 11, and
        // start becomes 12, which ends the loop.
        for (std::size_t start = 0; start <= chord.size();) {
            auto end = chord.find('+', start);
            if (end == std::string::npos) end = chord.size();
            auto key = keysym(chord.substr(start, end - start));
            if (key == 0) return false;
            keys.push_back(key);
            start = end + 1;
        }
        for (auto key : keys) {
            if (!remote("NotifyKeyboardKeysym", "ub", key, 1)) return false;
        }
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            if (!remote("NotifyKeyboardKeysym", "ub", *key, 0)) return false;
        }
        // The pause after each chord gives the shell time to handle it before the next one.
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Asks the shell's Introspect interface for its windows and walks the a{ta{sv}} reply; a failed
// call gives false.
bool GnomeShell::focused(const std::string& title) {
    bool found = false;
    client_->run([&](sd_bus* connection) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(connection, "org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect",
                               "org.gnome.Shell.Introspect", "GetWindows", &error, &reply, "") < 0) {
            sd_bus_error_free(&error);
            return;
        }
        if (sd_bus_message_enter_container(reply, 'a', "{ta{sv}}") > 0) {
            while (!found && sd_bus_message_enter_container(reply, 'e', "ta{sv}") > 0) {
                std::uint64_t id = 0;
                sd_bus_message_read(reply, "t", &id);
                std::string windowTitle;
                // The defaults are unfocused and hidden, so a window whose properties omit
                // has-focus or is-hidden never matches.
                int focus = 0;
                int hidden = 1;
                sd_bus_message_enter_container(reply, 'a', "{sv}");
                while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
                    const char* key = nullptr;
                    sd_bus_message_read(reply, "s", &key);
                    std::string name = key ? key : "";
                    const char* text = nullptr;
                    if (name == "title" && sd_bus_message_read(reply, "v", "s", &text) > 0) {
                        windowTitle = text ? text : "";
                    } else if (name == "has-focus") {
                        sd_bus_message_read(reply, "v", "b", &focus);
                    } else if (name == "is-hidden") {
                        sd_bus_message_read(reply, "v", "b", &hidden);
                    } else {
                        // Other properties are skipped so that the reader reaches the next entry.
                        sd_bus_message_skip(reply, "v");
                    }
                    sd_bus_message_exit_container(reply);
                }
                // Leaves the window's property array, then its dictionary entry.
                sd_bus_message_exit_container(reply);
                sd_bus_message_exit_container(reply);
                // The outer loop stops at the first window that matches in title, focus and
                // visibility.
                found = windowTitle == title && focus && !hidden;
            }
        }
        sd_bus_message_unref(reply);
    });
    return found;
}

// Joins the shell's own output file and the session bus's log into one text for failure messages.
std::string GnomeShell::logs() const {
    return "gnome-shell said:\n" + fileText(folder_ / "gnome-shell.log") +
           "\nthe session bus and its services said:\n" + bus_.log();
}

}  // namespace wayland_test
