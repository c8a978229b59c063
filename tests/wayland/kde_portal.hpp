#pragma once
// KDE Plasma's side of the global shortcuts portal as Debian ships it, on a private bus under the
// tests' X display: KDE's global-shortcut daemon (kglobalaccel5, or KDE 6's kglobalacceld),
// xdg-desktop-portal-kde and the xdg-desktop-portal front end
// (XDG_CURRENT_DESKTOP=KDE), with a configuration folder of their own and a stub xdg-open first
// on the backend's PATH that counts what it is asked to open (KDE opens System Settings with it).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wayland/bus_service.hpp"

namespace wayland_test {

class KdePortal {
public:
    static constexpr const char* backend = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
    static constexpr const char* frontEnd = "/usr/libexec/xdg-desktop-portal";

    // `language` for KDE's backend ("" leaves the tests' own). `dataHome` is the application's own
    // data folder, where its launcher entry is: the portal knows the application by that entry
    // (without one KDE names the component after the session's token).
    KdePortal(const std::string& busAddress, const std::filesystem::path& folder, const std::filesystem::path& dataHome,
              const std::string& language = "");
    ~KdePortal();
    // Empty when all three run and the portal offers global shortcuts; otherwise why not.
    const std::string& problem() const { return problem_; }

    // What xdg-open was asked to open, in order.
    std::vector<std::string> opened() const;
    // The kglobalaccel component the portal keeps Kestro's keys under: KDE 5's names it after the
    // session's token ("kestro"), KDE 6's after the application id.
    std::string component() const;
    // What KDE opens when an application binds shortcuts it does not hold yet (its first start):
    // KDE 6's portal shows them to the user in System Settings; KDE 5's opened nothing.
    std::vector<std::string> openedAtFirstBind() const;
    // kglobalaccel's components by their unique names, and the action names of one.
    std::vector<std::string> components();
    std::vector<std::string> actions(const std::string& component);
    // Sets the keys (Qt key codes, alternatives) of an action as KDE's settings do.
    bool setShortcut(const std::string& component, const std::string& action, const std::vector<int>& keys);
    std::string logs() const;

private:
    std::string busAddress_;
    std::filesystem::path folder_;
    std::unique_ptr<Program> kglobalaccel_;
    std::unique_ptr<Program> backend_;
    std::unique_ptr<Program> frontEnd_;
    std::string problem_;
    bool kde6_ = false;
};

}  // namespace wayland_test
