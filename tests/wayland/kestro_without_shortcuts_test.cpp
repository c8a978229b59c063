// The real `kestro` binary on a Wayland desktop whose portal offers no global shortcuts (GNOME 43's
// Wayland session, sway): with XWayland beside it, natively on Weston with no X server at all, and
// natively on sway with waybar as the panel. What the user is told, and a left click on the icon.

#include <fstream>
#include <iostream>
#include <sstream>

#include "e2e-app/x_desktop.hpp"
#include "wayland/kestro_wayland_fixture.hpp"
// After the fixture, whose portal double has a member named like Qt's "emit".
#include <QLibraryInfo>
#include <QString>

namespace wayland_test {
namespace {

using namespace std::chrono_literals;

// Both lines said once, whatever the session has: no global shortcuts, and where calls start.
const std::string noShortcuts = "Global shortcuts are not available";
const std::string fromTheMenu = "Start and end calls from Kestro's menu in the panel.";

// Whether the text is valid UTF-8 with no replacement character in it.
bool readable(const std::string& text) {
    const auto decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return !decoded.contains(QChar::ReplacementCharacter) && decoded.toUtf8().toStdString() == text;
}

class KestroWithoutShortcutPortal : public KestroOnWayland {
protected:
    // No portal on the bus at all.
    void startPortal() override {}

    // The notifications the session's tray host (the watcher) was sent.
    std::string notified() const {
        std::string lines;
        std::istringstream log(watcherLog());
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("notify ", 0) == 0) lines += line + "\n";
        }
        return lines;
    }
};

// Under XWayland the grabs hold while an X11 window has focus: that is said, once, on standard
// error and as a notification, and no registration fails. The icon is menu-only, so the host
// opens its own menu on a left click; a click the app hears of opens nothing of its own.
TEST_F(KestroWithoutShortcutPortal, WithXWaylandTheLimitIsSaidOnceAndALeftClickOpensNoMenuOfTheApps) {
    startApp();
    ASSERT_TRUE(support::eventually([&] { return menuText().find("Start Call") != std::string::npos; }, 30s))
        << appLog() << watcherLog();
    ASSERT_TRUE(support::eventually([&] { return notified().find("notify " + noShortcuts) != std::string::npos; }, 10s))
        << notified() << appLog();
    EXPECT_EQ(exportedAsMenuOnly(bus.address(), watcherLog()), std::optional<bool>(true));
    EXPECT_NE(itemIntrospection(bus.address(), watcherLog()).find("name=\"ItemIsMenu\""), std::string::npos)
        << itemIntrospection(bus.address(), watcherLog());
    // Every other property is Qt's own, of the type a host reads it as.
    const auto item = exportedItem(bus.address(), watcherLog());
    const std::map<std::string, std::string> types{
        {"AttentionIconName", "s"}, {"AttentionIconPixmap", "a(iiay)"}, {"AttentionMovieName", "s"},
        {"Category", "s"}, {"IconName", "s"}, {"IconPixmap", "a(iiay)"}, {"IconThemePath", "s"}, {"Id", "s"},
        {"ItemIsMenu", "b"}, {"Menu", "o"}, {"OverlayIconName", "s"}, {"OverlayIconPixmap", "a(iiay)"},
        {"Status", "s"}, {"Title", "s"}, {"ToolTip", "(sa(iiay)ss)"}};
    EXPECT_EQ(item.types, types);
    EXPECT_EQ(item.texts.count("Status") ? item.texts.at("Status") : "", "Active");
    EXPECT_EQ(item.texts.count("Category") ? item.texts.at("Category") : "", "ApplicationStatus");
    EXPECT_GT(item.images, 0u) << "the icon's images reach the host";

    e2e::XServer x;
    ASSERT_TRUE(x.usable());
    ASSERT_TRUE(activateItem(bus.address(), watcherLog(), 1254, 7)) << appLog();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(x.popupOf("kestro")) << "the app opened a menu of its own";
    EXPECT_NE(menuText().find("Quit"), std::string::npos) << "the host still reads the whole menu";

    auto log = appLog();
    EXPECT_EQ(occurrences(log, noShortcuts), 1u) << log;
    EXPECT_EQ(occurrences(log, "work only while a window of an X11 application has focus. " + fromTheMenu), 1u) << log;
    EXPECT_EQ(occurrences(log, "Error registering hotkey"), 0u) << log;
    EXPECT_TRUE(readable(log)) << log;
    EXPECT_EQ(occurrences(notified(), "notify "), 1u) << notified();
    EXPECT_NE(notified().find(fromTheMenu), std::string::npos) << notified();

    // A panel that restarts gets the item registered again with its new watcher, menu-only still,
    // each time (the item follows the watcher itself; it is not made anew).
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE("panel restart " + std::to_string(restart));
        const auto registrations = occurrences(watcherLog(), "item ");
        watcher.reset();
        ASSERT_NO_FATAL_FAILURE(startWatcher(watcher, root, bus.address()));
        ASSERT_TRUE(support::eventually([&] { return occurrences(watcherLog(), "item ") > registrations; }, 30s))
            << appLog() << watcherLog();
        EXPECT_EQ(exportedAsMenuOnly(bus.address(), watcherLog()), std::optional<bool>(true)) << watcherLog();
        EXPECT_TRUE(support::eventually([&] { return menuText().find("Start Call") != std::string::npos; }, 30s))
            << menuText();
    }
    EXPECT_EQ(occurrences(appLog(), "The panel cannot open Kestro's menu"), 0u) << appLog();
}

// Weston, nested on the test's X display, as the desktop: the app runs on Qt's Wayland platform
// with no X server of its own (DISPLAY empty), so its keys are named from the compositor's keymap.
class KestroOnWestonWithoutX : public KestroWithoutShortcutPortal {
protected:
    void SetUp() override {
        if (!e2e::onPath("weston")) GTEST_SKIP() << "weston is not installed (scripts/install-deps.sh installs it)";
        const auto plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
        if (!fs::exists(fs::path(plugins) / "platforms" / "libqwayland-generic.so"))
            GTEST_SKIP() << "Qt's Wayland platform is not installed (qt6-wayland; scripts/install-deps.sh installs it)";
        KestroWithoutShortcutPortal::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Nested on X, Weston's keymap is the X server's (US).
        std::ofstream(root / "weston.ini") << "[core]\nidle-time=0\n";
        const char* display = std::getenv("DISPLAY");
        weston.emplace(std::vector<std::string>{"weston", "--backend=x11-backend.so", "--use-pixman",
                                                "--socket=" + socket, "--config=" + (root / "weston.ini").string(),
                                                "--logger-scopes=log,proto"},
                       std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                                          {"DISPLAY", display ? display : ""}},
                       root / "weston.log");
        ASSERT_TRUE(support::eventually([&] { return fs::exists(root / "runtime" / socket); }, 20s)) << westonLog();
    }

    void startAppWithoutX() {
        // Under the address sanitizer: what Qt's Wayland platform leaves at exit is known by its
        // caller only to the full unwinder (libwayland has no frame pointers), so the suppression
        // of Qt's leaks finds it and leaves ours to be reported.
        startApp({{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", socket},
                  {"XKB_DEFAULT_LAYOUT", "fr"}, {"ASAN_OPTIONS", "fast_unwind_on_malloc=0"}});
    }

    std::string westonLog() const { return "weston printed:\n" + fileText(root / "weston.log").substr(0, 4000); }
    // Windows the compositor was asked to place: toplevels and popups of any client.
    std::size_t placedWindows() const {
        auto log = fileText(root / "weston.log");
        return occurrences(log, ".get_toplevel(") + occurrences(log, ".get_popup(");
    }

    const std::string socket = "wayland-kestro-weston";
    std::optional<e2e::ChildProcess> weston;
};

// The failure lines name the keys as the compositor's layout prints them (no replacement
// character), the missing shortcuts are said once and notified, and a left click the app hears of
// asks the compositor for no window.
TEST_F(KestroOnWestonWithoutX, TheKeysAreNamedFromTheCompositorsKeymapAndALeftClickPlacesNoWindow) {
    startAppWithoutX();
    ASSERT_TRUE(support::eventually([&] { return menuText().find("Start Call") != std::string::npos; }, 30s))
        << appLog() << watcherLog() << westonLog();
    ASSERT_TRUE(support::eventually([&] { return occurrences(appLog(), "Error registering hotkey") >= 2; }, 20s))
        << appLog();
    ASSERT_TRUE(support::eventually([&] { return notified().find("notify " + noShortcuts) != std::string::npos; }, 10s))
        << notified() << appLog();
    std::this_thread::sleep_for(500ms);
    auto log = appLog();
    EXPECT_EQ(occurrences(log, "Error registering hotkey \u2303P: -1"), 1u) << log;
    // The session's XKB settings say French, where the key Carbon calls "M" prints ",": the
    // compositor's keymap goes first.
    EXPECT_EQ(occurrences(log, "Error registering hotkey \u2303M: -1"), 1u) << log;
    EXPECT_EQ(occurrences(log, noShortcuts), 1u) << log;
    EXPECT_EQ(occurrences(log, "This Wayland desktop offers applications no global keyboard shortcuts. " + fromTheMenu),
              1u)
        << log;
    EXPECT_TRUE(readable(log)) << log;
    EXPECT_EQ(occurrences(notified(), "notify "), 1u) << notified();

    EXPECT_EQ(exportedAsMenuOnly(bus.address(), watcherLog()), std::optional<bool>(true));
    const auto before = placedWindows();
    ASSERT_TRUE(activateItem(bus.address(), watcherLog(), 1254, 7)) << appLog();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(placedWindows(), before) << westonLog();
}

// sway with waybar as its panel, both Debian's own, nested on the test's X display: the app runs on
// Qt's Wayland platform, its icon in waybar's tray (waybar is the session's StatusNotifier
// watcher), and the pointer reaches sway through XTest.
class KestroOnSway : public KestroWithoutShortcutPortal {
protected:
    void SetUp() override {
        for (const char* program : {"sway", "waybar", "unshare"}) {
            if (!e2e::onPath(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
        }
        KestroWithoutShortcutPortal::SetUp();
    }

    void startTrayHost() override {
        ASSERT_NO_FATAL_FAILURE(startWatcher(watcher, root, bus.address(), true, false));
        // sway will not run as root: in a user namespace of its own it is user 65534, still root
        // on the files it makes.
        std::ofstream(root / "sway.conf") << "xwayland disable\noutput * bg #202020 solid_color\n";
        const char* display = std::getenv("DISPLAY");
        sway.emplace(std::vector<std::string>{"unshare", "--user", "--map-user=65534", "--map-group=65534", "sway",
                                              "--config", (root / "sway.conf").string()},
                     std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                                        {"DISPLAY", display ? display : ""},
                                                        {"WLR_BACKENDS", "x11"},
                                                        {"WLR_RENDERER", "pixman"},
                                                        {"SWAYSOCK", (root / "sway.sock").string()}},
                     root / "sway.log");
        ASSERT_TRUE(support::eventually([&] { return fs::exists(socket()); }, 20s)) << swayLog();
        // Only the tray, its icons 20 pixels high, at the right end of a bar along the top.
        std::ofstream(root / "waybar.json") << R"({"position": "top", "height": 30, "modules-right": ["tray"],)"
                                            << R"( "tray": {"icon-size": 20}})";
        // Its requests to the compositor logged, the menus it opens among them.
        waybar.emplace(std::vector<std::string>{"waybar", "--config", (root / "waybar.json").string()},
                       std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                                          {"WAYLAND_DISPLAY", socket().string()},
                                                          {"DISPLAY", ""},
                                                          {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                          {"WAYLAND_DEBUG", "client"}},
                       root / "waybar.log");
    }

    fs::path socket() const { return root / "runtime" / "wayland-1"; }
    std::string swayLog() const { return "sway printed:\n" + fileText(root / "sway.log").substr(0, 4000); }
    // The menus waybar opened, each with where it is anchored on the bar.
    std::vector<std::string> waybarMenus() const {
        std::vector<std::string> anchors;
        std::istringstream log(fileText(root / "waybar.log"));
        std::string anchor;
        for (std::string line; std::getline(log, line);) {
            if (auto at = line.find(".set_anchor_rect("); at != std::string::npos) anchor = line.substr(at + 17);
            if (isRequest(line, "xdg_surface", "get_popup")) anchors.push_back(anchor);
        }
        return anchors;
    }
    // Whether a logged line is `request` on an object of `interface`, which libwayland names
    // interface@id (up to 1.22) or interface#id (from 1.23 on).
    static bool isRequest(const std::string& line, const std::string& interface, const std::string& request) {
        for (char mark : {'@', '#'}) {
            auto at = line.find(interface + mark);
            if (at == std::string::npos) continue;
            auto end = line.find_first_not_of("0123456789", at + interface.size() + 1);
            if (end != std::string::npos && line.compare(end, request.size() + 2, "." + request + "(") == 0) return true;
        }
        return false;
    }
    // What waybar's log says of its menus (the requests that open them, the events that close them).
    std::string waybarMenuLog() const {
        std::string lines = "waybar's menus:\n";
        std::istringstream log(fileText(root / "waybar.log"));
        for (std::string line; std::getline(log, line);) {
            if (line.find("xdg_popup") != std::string::npos || line.find("set_anchor_rect") != std::string::npos)
                lines += line + "\n";
        }
        return lines.substr(0, 4000);
    }
    // The windows sway manages, as `swaymsg -t get_tree` lists them.
    std::string swayTree() {
        e2e::ChildProcess swaymsg(std::vector<std::string>{"swaymsg", "-t", "get_tree"},
                                  std::map<std::string, std::string>{{"SWAYSOCK", (root / "sway.sock").string()}},
                                  root / "tree.json");
        EXPECT_TRUE(swaymsg.succeeds(10s)) << fileText(root / "tree.json");
        return fileText(root / "tree.json");
    }

    std::optional<e2e::ChildProcess> sway;
    std::optional<e2e::ChildProcess> waybar;
};

// A left click on the icon opens waybar's own menu at the icon, whose entries work, and the app
// opens no window of its own (which sway would tile over the screen).
TEST_F(KestroOnSway, ALeftClickOnTheIconOpensThePanelsMenuAtTheIconWhichStartsACallAndNoWindowOfTheApps) {
    startApp({{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", socket().string()},
              {"ASAN_OPTIONS", "fast_unwind_on_malloc=0"}});
    ASSERT_TRUE(support::eventually([&] { return notified().find("notify " + noShortcuts) != std::string::npos; }, 30s))
        << notified() << appLog();
    e2e::XServer x;
    ASSERT_TRUE(x.usable());
    // sway's output is 1024 pixels wide, at the top left of the X screen; the icon is the last
    // thing on the bar, and the menu's first row (docs/screenshots/menu-waybar-left-click.png)
    // below and left of it. Each is told by how much of it is light: the bar and the desktop are
    // dark, the icon a light letter on blue, the menu light.
    const auto lightShare = [](std::array<int, 4> box) {
        const auto picture = e2e::grab(box);
        const auto light = std::count_if(picture.pixels.begin(), picture.pixels.end(),
                                         [](e2e::Rgb pixel) { return pixel.r + pixel.g + pixel.b > 360; });
        return picture.pixels.empty() ? 0.0 : double(light) / double(picture.pixels.size());
    };
    const std::pair<int, int> icon{1004, 15};
    const std::array<int, 4> iconBox{994, 5, 20, 20}, firstRow{890, 26, 80, 12};
    ASSERT_TRUE(support::eventually([&] { return lightShare(iconBox) > 0.25; }, 30s)) << appLog() << swayLog();
    // The app brings its menu up to date as it opens, and a waybar menu whose entries change while
    // it opens can stay empty (seen at the first opening with the app under the sanitizers, slow
    // to answer): it is closed with a click beside it and opened again, as a user would.
    EXPECT_TRUE(support::eventually(
        [&] {
            x.click(icon, 1, 150ms);
            if (support::eventually([&] { return lightShare(firstRow) > 0.5; }, 3s)) return true;
            x.click({500, 400}, 1);
            std::this_thread::sleep_for(500ms);
            return false;
        },
        40s))
        << waybarMenuLog() << appLog() << swayLog();
    const auto menus = waybarMenus();
    ASSERT_FALSE(menus.empty()) << waybarMenuLog();
    std::cout << "[ note ] the menu was whole at opening " << menus.size() << " of waybar's\n";
    for (const auto& anchor : menus) EXPECT_EQ(anchor.rfind("1004, 15,", 0), 0u) << anchor;
    EXPECT_TRUE(backend.requestsTo("/session").empty()) << "opening the menu started a call";
    const auto tree = swayTree();
    EXPECT_EQ(occurrences(tree, "\"app_id\""), 0u) << tree;
    EXPECT_EQ(occurrences(appLog(), "Error registering hotkey"), 2u) << appLog();
    EXPECT_TRUE(readable(appLog())) << appLog();

    // Its first row starts a call.
    x.click({930, 32}, 1);
    EXPECT_TRUE(support::eventually([&] { return backend.requestsTo("/session").size() == 1; }, 10s)) << appLog();
    EXPECT_TRUE(realtime.waitForConnection(1, 20s)) << appLog();
}

}  // namespace
}  // namespace wayland_test
