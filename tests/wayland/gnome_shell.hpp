#pragma once
// GNOME's side of the global shortcuts portal as Debian 13 ships it: gnome-shell 48 (mutter)
// headless with a virtual monitor, and, started by the session bus as at a login, the
// xdg-desktop-portal front end with xdg-desktop-portal-gnome and gnome-control-center's
// global-shortcuts provider, which draws GNOME's "Add Keyboard Shortcuts" dialog. The user's hands
// are mutter's RemoteDesktop virtual keyboard: what it types reaches the shell as a keyboard's
// keys do, and its window list is read as the user sees the screen. GNOME before 48 (Debian 12's
// 43) has no global shortcuts portal.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wayland/bus_service.hpp"

namespace wayland_test {

class GnomeShell {
public:
    static constexpr const char* shell = "/usr/bin/gnome-shell";
    static constexpr const char* provider = "/usr/libexec/gnome-control-center-global-shortcuts-provider";
    static constexpr const char* portalBackend = "/usr/libexec/xdg-desktop-portal-gnome";
    static constexpr const char* frontEnd = "/usr/libexec/xdg-desktop-portal";

    // On the session bus `bus`, its services started with `environment` (the user's folders)
    // added to GNOME's own; its files under `folder`.
    GnomeShell(PrivateBus& bus, const std::map<std::string, std::string>& environment,
               const std::filesystem::path& folder);
    ~GnomeShell();
    // Empty when the shell runs and its portal offers global shortcuts; otherwise why not.
    const std::string& problem() const { return problem_; }

    // Types each chord on the virtual keyboard, its keys ("Control_L+p", "Shift_L+Tab", "space")
    // pressed in order and released in reverse; false when a key is unknown or mutter refused.
    bool type(const std::vector<std::string>& chords);
    // Whether a window with this title is shown and has the keyboard focus.
    bool focused(const std::string& title);
    std::string logs() const;

private:
    bool remote(const char* member, const char* signature, std::uint32_t keysym, int pressed);

    PrivateBus& bus_;
    std::filesystem::path folder_;
    std::unique_ptr<PrivateBus> systemBus_;
    std::unique_ptr<Program> shell_;
    std::unique_ptr<BusService> client_;
    std::string remoteSession_;
    std::string problem_;
};

}  // namespace wayland_test
