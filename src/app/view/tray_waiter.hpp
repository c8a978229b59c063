#pragma once
// Waits for a system tray before the tray icon is made: a StatusNotifier host (through the
// session bus's StatusNotifierWatcher) or an XEmbed tray (the X selection "_NET_SYSTEM_TRAY_S<n>").
// It looks again only when told that a tray may have appeared (see TraySignals) and then shows the
// icon. A tray that comes seconds after the app is the normal case at login, where the session
// starts the panel and the app at once: only when none has come within a grace period does it say
// that there is none, once; a tray that comes after that has the notice withdrawn. Once the icon is
// shown it follows a tray that appears anew (a panel restarted after a crash) by itself, and signs
// of a tray are no longer looked into.

#include <QObject>
#include <chrono>
#include <functional>
#include <string>

namespace kestro::view {

class TrayWaiter : public QObject {
public:
    struct Hooks {
        // A tray is there now.
        std::function<bool()> trayPresent;
        // Makes and shows the icon, once; the icon then follows new trays by itself.
        std::function<void()> show;
        // Tells the user that there is no tray (called at most once).
        std::function<void(const std::string& summary, const std::string& body)> report;
        // Withdraws what `report` said (its notification), once a tray has come after all.
        std::function<void()> withdraw;
        // Calls `fn` once, `delay` from now, on this thread; by default a Qt timer of the waiter's.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
    };

    // How long a tray may take to come before the user is told there is none. A start by hand
    // comes after the panel, or beside a panel that restarts (a second or two): 5 s. At login the
    // session starts the panel (xfce4-panel, mate-panel, lxqt-panel, plasmashell, GNOME Shell's
    // AppIndicator extension) beside the app, and on a cold start from a spinning disk that takes
    // from a few seconds to well over ten: 20 s. Nothing is lost meanwhile (the icon shows as soon
    // as the tray comes); only the notice of a desktop that has no tray at all comes later.
    static constexpr std::chrono::milliseconds startedByHandGrace{5000};
    static constexpr std::chrono::milliseconds launchedAtLoginGrace{20000};
    // The grace period for this start: `overrideMs`, the value of KESTRO_TRAY_GRACE_MS when set (a
    // whole number of milliseconds up to 10 minutes; for tests and slow desktops), else the above.
    static std::chrono::milliseconds gracePeriod(bool launchedAtLogin, const char* overrideMs);

    TrayWaiter(Hooks hooks, std::chrono::milliseconds grace, QObject* parent = nullptr);

    // Shows the icon at once when a tray is there, else waits, and reports when the grace period
    // ends without one.
    void start();
    // A sign that a tray may have appeared: shows the icon when it is not shown yet and there is
    // a tray now.
    void traySignalled();
    // Started, and no icon shown yet.
    bool isWaiting() const { return started_ && !shown_; }

    // The real probes.
    static bool statusNotifierHostPresent();
    static bool xembedTrayPresent();
    static bool anyTrayPresent() { return statusNotifierHostPresent() || xembedTrayPresent(); }
    static constexpr const char* noTraySummary = "Kestro has no system tray";
    static constexpr const char* noTrayBody =
        "Its icon appears as soon as an XEmbed tray or a StatusNotifier host runs "
        "(on GNOME: the AppIndicator extension).";

private:
    void graceOver();

    Hooks hooks_;
    std::chrono::milliseconds grace_;
    bool started_ = false;
    bool shown_ = false;
    bool reported_ = false;
    bool withdrawn_ = false;
};

}  // namespace kestro::view
