// The real `kestro` binary on GNOME 48, Debian 13's default desktop: gnome-shell headless with
// GNOME's portal and gnome-control-center's dialog, keys typed on mutter's virtual keyboard. The
// first start shows "Add Keyboard Shortcuts", which the user accepts; a second start asks nothing.

#include <thread>

#include "platform/desktop/application_id.hpp"
#include "wayland/gnome_shell.hpp"
#include "wayland/kestro_wayland_fixture.hpp"

namespace wayland_test {
namespace {

class KestroOnGnome : public KestroOnWayland {
protected:
    void startPortal() override {
        gnome = std::make_unique<GnomeShell>(bus,
                                             std::map<std::string, std::string>{
                                                 {"HOME", (root / "home").string()},
                                                 {"XDG_CONFIG_HOME", (root / "config").string()},
                                                 {"XDG_DATA_HOME", (root / "data").string()},
                                                 {"XDG_STATE_HOME", (root / "state").string()},
                                                 {"XDG_CACHE_HOME", (root / "cache").string()},
                                                 {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                             },
                                             root / "gnome");
        if (!gnome->problem().empty()) GTEST_SKIP() << gnome->problem();
    }
    // The shell is the session's notification service; the tests' host only shows the tray.
    void startTrayHost() override {
        ASSERT_NO_FATAL_FAILURE(startWatcher(watcher, root, bus.address(), false));
    }

    void start() {
        realtime.sendText(
            support::serverEvent("session.created", {{"session", support::realtimeSession(false)}}).dump());
        startApp({{"XDG_CURRENT_DESKTOP", "GNOME"}});
    }
    bool startCallByKey(std::size_t calls) {
        return gnome->type({"Control_L+p"}) &&
               support::eventually([&] { return backend.requestsTo("/session").size() == calls; }, 10s);
    }
    bool endCallByKey() {
        return gnome->type({"Control_L+m"}) &&
               realtime.waitForClientClose(20s) == std::optional<std::uint16_t>(1001);
    }
    std::string logs() const { return appLog() + gnome->logs(); }

    std::unique_ptr<GnomeShell> gnome;
};

TEST_F(KestroOnGnome, ControlPAndControlMWorkOnceTheUserAddsThemAndAtTheNextStartWithoutAsking) {
    start();
    // GNOME asks in its dialog, and the user moves to "Add" and presses it.
    ASSERT_TRUE(support::eventually([&] { return gnome->focused("Add Keyboard Shortcuts"); }, 30s)) << logs();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(gnome->type({"Shift_L+Tab", "space"})) << logs();
    ASSERT_TRUE(support::eventually([&] { return !gnome->focused("Add Keyboard Shortcuts"); }, 10s))
        << logs();
    ASSERT_TRUE(support::eventually([&] { return exports("Control+P"); }, 30s)) << menuText() << logs();
    ASSERT_TRUE(startCallByKey(1)) << logs();
    ASSERT_TRUE(realtime.waitForConnection(1, 20s)) << logs();
    ASSERT_TRUE(endCallByKey()) << logs();
    EXPECT_EQ(errorLines(), std::vector<std::string>{}) << appLog();
    EXPECT_TRUE(fs::exists(root / "data" / "applications" / platform::applicationEntryName()));
    EXPECT_EQ(e2e::howItEnded(app->terminate(30s)), "exit code 0") << appLog();
    app.reset();

    // GNOME remembers: nothing is typed now.
    start();
    ASSERT_TRUE(support::eventually([&] { return exports("Control+P"); }, 30s)) << menuText() << logs();
    ASSERT_TRUE(startCallByKey(2)) << logs();
    ASSERT_TRUE(realtime.waitForConnection(2, 20s)) << logs();
    ASSERT_TRUE(endCallByKey()) << logs();
    EXPECT_EQ(errorLines(), std::vector<std::string>{}) << appLog();
}

}  // namespace
}  // namespace wayland_test
