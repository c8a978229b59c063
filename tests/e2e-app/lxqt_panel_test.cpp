// The real `kestro` binary under LXQt's panel with LXQt's Qt platform theme loaded, as an LXQt
// session loads it (QT_QPA_PLATFORMTHEME=lxqt): the theme then serves Kestro's tray icon with a
// StatusNotifierItem and menu export of its own, not Qt's. The panel's statusnotifier plugin is
// the watcher and the host. At login the session manager starts Kestro beside the panel, so the
// panel often comes a moment after Kestro; the panel may also restart under it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e-app/installed_app.hpp"

namespace {

using namespace e2e_app;

constexpr const char* panelProgram = "lxqt-panel";
const std::string noTray = "Kestro has no system tray";


// Where Debian puts the Qt 6 build of LXQt's platform theme.
std::optional<fs::path> lxqtQt6Theme() {
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes",
                               "/usr/lib/aarch64-linux-gnu/qt6/plugins/platformthemes",
                               "/usr/lib/qt6/plugins/platformthemes"}) {
        std::error_code error;
        for (const auto& file : fs::directory_iterator(folder, error)) {
            if (file.path().filename().string().find("lxqt") != std::string::npos) return file.path();
        }
    }
    return std::nullopt;
}

// One panel along the top of the screen with the two trays of LXQt's own panel: the
// statusnotifier plugin (the watcher and the host) and the XEmbed tray beside it.
constexpr const char* panelConfiguration = R"([General]
__userfile__=true
panels=panel1

[panel1]
alignment=-1
desktop=0
hidable=false
lineCount=1
lockPanel=true
panelSize=32
iconSize=22
plugins=statusnotifier,tray
position=Top
width=100
width-percent=true

[statusnotifier]
alignment=Left
type=statusnotifier

[tray]
type=tray
)";

class LxqtPanel : public InstalledApp {
protected:
    void SetUp() override {
        if (!lxqtQt6Theme())
            GTEST_SKIP() << "LXQt's platform theme for Qt 6 is not installed: Debian 13's lxqt-qtplugin has it; "
                            "Debian 12's LXQt 1.2 is built on Qt 5, whose theme a Qt 6 program cannot load";
        if (!onPath(panelProgram))
            GTEST_SKIP() << "lxqt-panel is not installed (scripts/install-deps.sh installs it on Debian 13)";
        if (!x.usable()) GTEST_SKIP() << "no X display to run the panel on (scripts/test.sh starts Xvfb)";
        if (x.widestTopLevelOf(panelProgram)) GTEST_SKIP() << "another lxqt-panel is on the display";
        InstalledApp::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto config = root / "panel-config" / "lxqt";
        fs::create_directories(config);
        fs::create_directories(root / "panel-home");
        std::ofstream(config / "panel.conf") << panelConfiguration;
    }

    // The panel's programs: the test's bus, a home and configuration of their own.
    std::map<std::string, std::string> panelEnvironment() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", busAddress()},
                {"HOME", (root / "panel-home").string()},
                {"XDG_CONFIG_HOME", (root / "panel-config").string()},
                {"XDG_CACHE_HOME", (root / "panel-home" / ".cache").string()},
                {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                {"XDG_CURRENT_DESKTOP", "LXQt"},
                {"QT_QPA_PLATFORM", "xcb"},
                {"QT_QPA_PLATFORMTHEME", "lxqt"},
                {"SESSION_MANAGER", ""}};
    }

    // Kestro as lxqt-session starts it: LXQt's platform theme loaded.
    std::map<std::string, std::string> appEnvironment() const {
        auto environment = InstalledApp::appEnvironment();
        environment["QT_QPA_PLATFORMTHEME"] = "lxqt";
        environment["XDG_CURRENT_DESKTOP"] = "LXQt";
        return environment;
    }

    void storeCredential() {
        e2e::ChildProcess store({KESTRO_APP_PATH, "--set-credential"}, appEnvironment(),
                                root / "set-credential.log", "app-credential\n");
        ASSERT_TRUE(store.succeeds(30s)) << fileText(root / "set-credential.log");
    }

    // By hand, or as the session starts it at login: from the autostart entry, with the grace
    // period the app takes then (not the tests' short one) for a tray to come.
    void startKestro(bool atLogin = false) {
        auto environment = appEnvironment();
        std::vector<std::string> command{KESTRO_APP_PATH};
        if (atLogin) {
            environment.erase("KESTRO_TRAY_GRACE_MS");
            command.emplace_back("--launched-at-login");
        }
        app.emplace(command, environment, root / "kestro.log");
    }

    // Starts the panel (its log numbered by `run`) and waits for its bar.
    void startPanel(int run) {
        panel.emplace(std::vector<std::string>{panelProgram}, panelEnvironment(),
                      root / ("panel-" + std::to_string(run) + ".log"));
        ASSERT_TRUE(support::eventually(
            [&] {
                auto bar = x.widestTopLevelOf(panelProgram);
                return bar && (*bar)[2] > 200;
            },
            20s))
            << panelLog();
    }

    void stopPanel() {
        panel.reset();
        ASSERT_TRUE(support::eventually([&] { return !x.widestTopLevelOf(panelProgram); }, 10s));
    }

    std::string panelLog() const {
        std::string text;
        for (int run = 1; run <= 3; ++run) text += fileText(root / ("panel-" + std::to_string(run) + ".log"));
        return "the panel printed:\n" + text;
    }

    // The items registered with the panel's watcher, as a host reads each: its icon and its menu.
    std::string layout() {
        fs::remove(root / "layout.log");
        e2e::ChildProcess reader({KESTRO_TRAY_HOST_PATH, "--layout"},
                                 {{"DBUS_SESSION_BUS_ADDRESS", busAddress()}, {"QT_QPA_PLATFORM", "offscreen"}},
                                 root / "layout.log");
        reader.waitForExit(20s);
        return fileText(root / "layout.log");
    }

    // Whether the watcher lists exactly one item, drawn with an icon of its own (a name or whole
    // images) and holding the menu's rows: a host that reads it now shows Kestro, not a stand-in.
    static bool oneWholeItem(const std::string& text) {
        std::istringstream in(text);
        int items = 0;
        bool icon = false, start = false, quit = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("item ", 0) == 0) {
                ++items;
                icon = line.find("|icon-name=|icon-images=0|") == std::string::npos;
            }
            start = start || line.rfind("1|Start Call|Control+P|visible=1|enabled=1|", 0) == 0;
            quit = quit || line.rfind("1|Quit|Control+Q|visible=1|enabled=1|", 0) == 0;
        }
        return items == 1 && icon && start && quit;
    }

    // The item and its menu come whole, and stay so once the panel has settled (an item registered
    // again or dropped shows as a second item or an item without icon or rows).
    void expectKestroInThePanel() {
        std::string seen;
        const bool came = support::eventually(
            [&] {
                seen = layout();
                if (oneWholeItem(seen)) return true;
                std::this_thread::sleep_for(200ms);
                return false;
            },
            30s);
        ASSERT_TRUE(came) << seen << appLog() << panelLog();
        std::this_thread::sleep_for(3s);
        seen = layout();
        EXPECT_TRUE(oneWholeItem(seen)) << seen << appLog() << panelLog();
        for (const char* row : {"1|Calls Used: 2/10||visible=1|enabled=0|", "1|More||visible=1|enabled=1|"})
            EXPECT_NE(seen.find(row), std::string::npos) << row << "\n" << seen;
        ASSERT_TRUE(support::eventually([&] { return kestroIconDrawn(); }, 10s))
            << "the panel does not draw Kestro's icon\n" << seen << appLog() << panelLog();
        EXPECT_TRUE(panelOpensTheMenu()) << "a right click on the icon opens no menu\n" << appLog() << panelLog();
    }

    // Where the panel's bar shows Kestro's own icon: the middle of a patch of its blue (a stand-in
    // icon such as a gear is drawn in the theme's greys); none while there is no such patch.
    std::optional<std::pair<int, int>> kestroIconInTheBar() {
        auto bar = x.widestTopLevelOf(panelProgram);
        if (!bar) return std::nullopt;
        const auto picture = e2e::grab(*bar);
        long blue = 0, sumX = 0, sumY = 0;
        for (int y = 0; y < picture.height; ++y) {
            for (int px = 0; px < picture.width; ++px) {
                const auto pixel = picture.at(px, y);
                if (std::abs(pixel.r - 0x2B) < 40 && std::abs(pixel.g - 0x5F) < 40 && std::abs(pixel.b - 0xD9) < 40) {
                    ++blue;
                    sumX += px;
                    sumY += y;
                }
            }
        }
        if (blue < 30) return std::nullopt;
        return std::pair{(*bar)[0] + static_cast<int>(sumX / blue), (*bar)[1] + static_cast<int>(sumY / blue)};
    }
    bool kestroIconDrawn() { return kestroIconInTheBar().has_value(); }

    // Right-clicks Kestro's icon in the bar until the panel shows its menu (a popup of several
    // rows), then closes it with Escape.
    bool panelOpensTheMenu() {
        const bool opened = support::eventually(
            [&] {
                auto icon = kestroIconInTheBar();
                if (!icon) return false;
                x.click(*icon, 3);
                return support::eventually([&] { return x.popupOf(panelProgram, 80); }, 3s);
            },
            20s);
        if (!opened) return false;
        keys.tap(x11_test::Keysym::escape);
        return support::eventually([&] { return !x.popupOf(panelProgram, 80); }, 10s);
    }

    // Chooses a menu entry as the panel does when the user clicks it.
    bool click(const std::string& label) {
        e2e::ChildProcess clicker({KESTRO_TRAY_HOST_PATH, "--click", label},
                                  {{"DBUS_SESSION_BUS_ADDRESS", busAddress()}, {"QT_QPA_PLATFORM", "offscreen"}},
                                  root / "click.log");
        return clicker.succeeds(20s);
    }

    e2e::XServer x;
    // Declared after the base's processes: ended before them, the app having been ended first.
    std::optional<e2e::ChildProcess> panel;
};

// At login: Kestro first, the panel 2 s later. Kestro's own icon and its whole menu show, and
// again after the panel restarts; Start Call from that menu starts a call.
TEST_F(LxqtPanel, StartedBeforeThePanelKestrosIconAndMenuShowAlsoAfterARestartAndStartCallWorks) {
    storeCredential();
    if (HasFatalFailure()) return;
    startKestro(true);
    // The panel comes while Kestro already runs (lxqt-session starts both at once): nothing is
    // said of a missing tray meanwhile.
    std::this_thread::sleep_for(2s);
    startPanel(1);
    if (HasFatalFailure()) return;
    expectKestroInThePanel();
    if (HasFatalFailure()) return;
    EXPECT_EQ(appLog().find(noTray), std::string::npos) << appLog();

    stopPanel();
    if (HasFatalFailure()) return;
    startPanel(2);
    if (HasFatalFailure()) return;
    {
        SCOPED_TRACE("after the panel's restart");
        expectKestroInThePanel();
        if (HasFatalFailure()) return;
    }

    realtime.sendText(serverEvent("session.created", {{"session", realtimeSession(false)}}).dump());
    ASSERT_TRUE(click("Start Call")) << fileText(root / "click.log") << layout();
    ASSERT_TRUE(support::eventually([&] { return !backend.requestsTo("/session").empty(); }, 20s)) << appLog();
    EXPECT_TRUE(realtime.waitForConnection(1, 20s)) << appLog();
    EXPECT_FALSE(app->waitForExit(0ms)) << appLog();
}

// Started after the panel, as by hand: the same icon and menu.
TEST_F(LxqtPanel, StartedAfterThePanelKestrosIconAndMenuShow) {
    storeCredential();
    if (HasFatalFailure()) return;
    startPanel(1);
    if (HasFatalFailure()) return;
    startKestro();
    expectKestroInThePanel();
    EXPECT_EQ(appLog().find(noTray), std::string::npos) << appLog();
}

}  // namespace
