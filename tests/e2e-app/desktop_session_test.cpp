// The real `kestro` binary in a desktop session of its own making: a private session bus with or
// without a StatusNotifierWatcher and a notification server, an XEmbed tray (trayer) on the X
// display or none, a second start, and an installed copy.

#include "e2e-app/desktop_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e-app/child_process.hpp"
#include "e2e-app/x_desktop.hpp"
#include "platform/desktop/application_id.hpp"
#include "support/backend_environment.hpp"
#include "support/fake_backend.hpp"
#include "support/process_tree.hpp"
#include "support/test_runtime.hpp"
#include "x11/x11_driver.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::DesktopSession;
using e2e::fileText;
using e2e::occurrences;
using e2e::onPath;

const std::string noTray = "Kestro has no system tray";

// Whether a notification's app_icon, as the server received it, is none or resolves to an image
// that exists: a file:// URI of a file, or a name the hicolor theme has.
bool iconResolves(const std::string& icon) {
    if (icon.empty()) return true;
    if (icon.rfind("file://", 0) == 0) return fs::is_regular_file(icon.substr(7));
    for (const char* share : {"/usr/local/share", "/usr/share"}) {
        const fs::path theme = fs::path(share) / "icons" / "hicolor";
        if (!fs::is_directory(theme)) continue;
        for (const auto& size : fs::directory_iterator(theme)) {
            for (const char* suffix : {".png", ".svg"}) {
                if (fs::exists(size.path() / "apps" / (icon + suffix))) return true;
            }
        }
    }
    return false;
}

// A program the test started goes with what it started in turn, as a bus with the services it
// activated: one that goes on for a moment after its parent has gone (as a service ends once its
// bus has) writes its last into the test's folder before the object is gone, never after.
TEST(ChildProcess, WhatItStartedHasEndedOnceTheObjectIsGone) {
    support::TemporaryFolder folder;
    const auto late = folder.path() / "late";
    std::vector<support::ProcessId> started;
    {
        e2e::ChildProcess program({"sh", "-c",
                                   "(while kill -0 $$ 2>/dev/null; do sleep 0.05; done; sleep 0.3; echo last "
                                   ">\"$0\") & exec sleep 60",
                                   late.string()},
                                  {}, folder.path() / "program.log");
        ASSERT_TRUE(support::eventually([&] {
            return !(started = support::descendantsOf(program.pid())).empty();
        })) << fileText(folder.path() / "program.log");
    }
    EXPECT_EQ(fileText(late), "last\n") << "written after the object was gone, or never";
    for (const auto& process : started)
        EXPECT_FALSE(support::stillRuns(process)) << process.pid << " still runs";
}

// A tray that comes after the grace period: the user was told (standard error and a desktop
// notification carrying Kestro's icon), once; when the panel's StatusNotifierWatcher starts at
// last, the item registers and the notification is closed by the id the server gave it.
TEST_F(DesktopSession, WithoutATrayTheAppSaysSoOnceAndRegistersWithAWatcherThatStartsLater) {
    if (x.hasXEmbedTray()) GTEST_SKIP() << "the X display already has a system tray";
    startHost(notifications, "--notifications", root / "notifications.log");
    if (HasFatalFailure()) return;
    startApp();
    ASSERT_TRUE(appSays(noTray)) << appLog();
    ASSERT_TRUE(support::eventually(
        [&] { return fileText(root / "notifications.log").find("notify " + noTray + "|") != std::string::npos; }))
        << fileText(root / "notifications.log");

    startHost(watcher, "--watcher", root / "watcher.log");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(support::eventually(
        [&] { return fileText(root / "watcher.log").find("item ") != std::string::npos; }, 20s))
        << "the item never registered\n"
        << fileText(root / "watcher.log") << "kestro printed:\n"
        << appLog();
    EXPECT_TRUE(support::eventually(
        [&] { return fileText(root / "notifications.log").find("close 1\n") != std::string::npos; }, 10s))
        << "the notice was not withdrawn\n"
        << fileText(root / "notifications.log");
    EXPECT_EQ(occurrences(appLog(), noTray), 1u) << appLog();
    const auto told = fileText(root / "notifications.log");
    EXPECT_EQ(occurrences(told, "notify "), 1u);
    EXPECT_EQ(occurrences(told, "close "), 1u) << told;
    // Run from the build tree, the icon travels as image data; a theme name only where it resolves.
    const auto icon = told.find("|id=1|icon=");
    ASSERT_NE(icon, std::string::npos) << told;
    const auto name = told.substr(icon + 11, told.find('|', icon + 11) - icon - 11);
    EXPECT_TRUE(iconResolves(name)) << "app_icon " << name << " is no image";
    EXPECT_NE(told.find("|image=64x64\n"), std::string::npos) << told;
    EXPECT_FALSE(app->waitForExit(0ms)) << appLog();
}

// No tray ever: nothing is said before the grace period is over, then it is said once and stays
// said. Started by hand and from the autostart entry; the time from the start to the line (the
// grace period as a user meets it) is printed.
TEST_F(DesktopSession, WithNoTrayEverTheAppSaysSoOnceWhenItsGracePeriodIsOver) {
    if (x.hasXEmbedTray()) GTEST_SKIP() << "the X display already has a system tray";
    trayGrace = "";
    startHost(notifications, "--notifications", root / "notifications.log");
    if (HasFatalFailure()) return;
    for (bool atLogin : {false, true}) {
        SCOPED_TRACE(atLogin ? "at login" : "by hand");
        const std::string how = atLogin ? "at_login" : "by_hand";
        fs::remove(root / "kestro.log");
        startApp(KESTRO_APP_PATH, atLogin ? std::vector<std::string>{"--launched-at-login"} : std::vector<std::string>{});
        ASSERT_TRUE(appSays(noTray, 60s)) << appLog();
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - appStarted);
        std::cout << "no system tray line " << after.count() << " ms after the start (" << how << ")\n";
        RecordProperty("no_tray_line_after_ms_" + how, static_cast<int>(after.count()));
        ASSERT_TRUE(support::eventually(
            [&] { return occurrences(fileText(root / "notifications.log"), "notify " + noTray + "|") == (atLogin ? 2u : 1u); }))
            << fileText(root / "notifications.log");
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(occurrences(appLog(), noTray), 1u) << appLog();
        EXPECT_EQ(occurrences(fileText(root / "notifications.log"), "notify "), atLogin ? 2u : 1u);
        EXPECT_EQ(occurrences(fileText(root / "notifications.log"), "close "), 0u);
        EXPECT_EQ(e2e::howItEnded(app->terminate(30s)), "exit code 0") << appLog();
        app.reset();
    }
}

// A second tray announcing itself beside a StatusNotifier host (an XEmbed tray, as a panel's or a
// desktop's proxy starts one at login) leaves the item as it is: registered once, with the same
// service, never dropped and made again while the host reads it.
TEST_F(DesktopSession, AnotherTrayAppearingLeavesTheRegisteredItemAlone) {
    if (!onPath("trayer")) GTEST_SKIP() << "trayer is not installed (scripts/install-deps.sh installs it)";
    if (x.hasXEmbedTray()) GTEST_SKIP() << "the X display already has a system tray";
    startHost(watcher, "--watcher", root / "watcher.log");
    if (HasFatalFailure()) return;
    startApp();
    ASSERT_TRUE(support::eventually(
        [&] { return fileText(root / "watcher.log").find("item ") != std::string::npos; }, 20s))
        << fileText(root / "watcher.log") << appLog();
    const auto registered = fileText(root / "watcher.log");

    tray.emplace(e2e::trayerCommand(), std::map<std::string, std::string>{}, root / "trayer.log");
    ASSERT_TRUE(support::eventually([&] { return x.hasXEmbedTray(); }, 10s)) << fileText(root / "trayer.log");
    // The app hears the tray's announcement at once; a registration it made would follow it.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(fileText(root / "watcher.log"), registered) << appLog();
    EXPECT_FALSE(x.embeddedWindowOf("kestro")) << "the icon went into the XEmbed tray as well";
    EXPECT_FALSE(app->waitForExit(0ms)) << appLog();
}

// An XEmbed tray (trayer) that appears after the app embeds its icon.
TEST_F(DesktopSession, AnXEmbedTrayThatStartsLaterEmbedsTheIcon) {
    if (!onPath("trayer")) GTEST_SKIP() << "trayer is not installed (scripts/install-deps.sh installs it)";
    if (x.hasXEmbedTray()) GTEST_SKIP() << "the X display already has a system tray";
    startApp();
    ASSERT_TRUE(appSays(noTray)) << appLog();
    EXPECT_FALSE(x.embeddedWindowOf("kestro"));

    startTrayAndWaitForTheIcon();
}

// Qt's own action shortcuts do not fire in an open tray menu: Control+Q must still quit.
TEST_F(DesktopSession, ControlQInTheOpenMenuQuits) {
    if (x.hasXEmbedTray()) GTEST_SKIP() << "the X display already has a system tray";
    x11_test::Driver keys;
    if (auto why = keys.unavailable(); !why.empty()) GTEST_SKIP() << why;
    e2e::ChildProcess store({KESTRO_APP_PATH, "--set-credential"}, appEnvironment(), root / "set-credential.log",
                            "app-credential\n");
    ASSERT_TRUE(store.succeeds(30s)) << fileText(root / "set-credential.log");
    startApp();
    ASSERT_TRUE(appSays(noTray)) << appLog();
    startTrayAndWaitForTheIcon();
    if (HasFatalFailure() || IsSkipped()) return;
    // Opening the menu asks for the usage counts anew. On a loaded machine the start-up request
    // may still be on its way, and the newer request replaces it: wait for one made after the
    // menu opened rather than for a count of two.
    const auto usageBefore = backend.requestsTo("/usage").size();
    ASSERT_TRUE(e2e::openTrayMenu(x, "kestro")) << appLog();
    ASSERT_TRUE(support::eventually([&] { return backend.requestsTo("/usage").size() > usageBefore; }, 20s))
        << backend.requestsTo("/usage").size() << " usage requests\n"
        << appLog();

    // The menu is on screen a moment before it has the keyboard, and a press in between goes to
    // no window; a tray that has just started may also have the icon shown anew, which closes the
    // menu. On a loaded machine the menu is opened again where it went, and the press made again.
    std::optional<int> status;
    for (int press = 0; press < 3 && !status; ++press) {
        if (!x.menuOf("kestro")) {
            ASSERT_TRUE(e2e::openTrayMenu(x, "kestro")) << appLog();
        }
        keys.chord({x11_test::Keysym::controlL, 0x71 /* q */});
        status = app->waitForExit(10s);
    }
    ASSERT_TRUE(status.has_value()) << "still running after Control+Q\n" << appLog();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << appLog();
}

// Start-up asks for the usage counts, but the streak counts only weeks in which the menu was
// shown; a second start finds the first running and leaves it alone.
TEST_F(DesktopSession, StartUpCountsNoStreakAndASecondStartSaysKestroIsAlreadyRunning) {
    e2e::ChildProcess store({KESTRO_APP_PATH, "--set-credential"}, appEnvironment(), root / "set-credential.log",
                            "app-credential\n");
    ASSERT_TRUE(store.succeeds(30s)) << fileText(root / "set-credential.log");
    startHost(watcher, "--watcher", root / "watcher.log");
    if (HasFatalFailure()) return;
    startApp();
    ASSERT_TRUE(support::eventually([&] { return !backend.requestsTo("/usage").empty(); }, 30s)) << appLog();
    EXPECT_EQ(fileText(root / "config" / "kestro" / "defaults.json").find("Kestro_StreakCount"), std::string::npos);

    e2e::ChildProcess second({KESTRO_APP_PATH}, appEnvironment(), root / "second.log");
    auto status = second.waitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "the second start keeps running\n" << fileText(root / "second.log");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << fileText(root / "second.log");
    EXPECT_NE(fileText(root / "second.log").find("Kestro is already running"), std::string::npos)
        << fileText(root / "second.log");
    EXPECT_EQ(backend.requestsTo("/usage").size(), 1u) << "the second start asked the backend";
    EXPECT_FALSE(app->waitForExit(0ms)) << "the first instance ended\n" << appLog();
}

// `cmake --install --prefix`: the program, a launcher entry that desktop-file-validate accepts and
// that names the installed program, the icon in the hicolor theme and the README; the installed
// program's autostart entry starts the installed program.
TEST_F(DesktopSession, InstallingPutsALauncherIconsAndTheReadmeUnderThePrefixAndLoginStartsTheInstalledProgram) {
    if (!onPath("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate is not installed (scripts/install-deps.sh installs it)";
    const fs::path prefix = root / "home" / ".local";
    // What an earlier version installed and wrote under the former name goes: Kestro would show
    // twice in the menu and start twice at login.
    const fs::path formerLauncher = prefix / "share" / "applications" / "kestro.desktop";
    const fs::path formerAutostart = root / "config" / "autostart" / "kestro.desktop";
    fs::create_directories(formerLauncher.parent_path());
    fs::create_directories(formerAutostart.parent_path());
    std::ofstream(formerLauncher) << "[Desktop Entry]\nType=Application\nName=Kestro\nExec=/opt/kestro\n"
                                     "X-Kestro-Version=0.0.9\n";
    std::ofstream(formerAutostart) << "[Desktop Entry]\nType=Application\nName=Kestro\n"
                                      "Exec=/opt/kestro --launched-at-login\n";
    e2e::ChildProcess install({"cmake", "--install", KESTRO_BUILD_DIR, "--prefix", prefix.string()}, {},
                              root / "install.log");
    ASSERT_TRUE(install.succeeds(120s)) << fileText(root / "install.log");

    const fs::path program = prefix / "bin" / "kestro";
    const fs::path launcher = prefix / "share" / "applications" / platform::applicationEntryName();
    const fs::path icons = prefix / "share" / "icons" / "hicolor";
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
    EXPECT_TRUE(fs::exists(prefix / "share" / "doc" / "kestro" / "README.md"));
    EXPECT_TRUE(fs::exists(icons / "scalable" / "apps" / "kestro.svg"));
    for (const char* size : {"16x16", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
        EXPECT_TRUE(fs::exists(icons / size / "apps" / "kestro.png")) << size;
    }
    ASSERT_TRUE(fs::exists(launcher)) << fileText(root / "install.log");
    EXPECT_FALSE(fs::exists(formerLauncher)) << fileText(root / "install.log");
    auto entry = fileText(launcher);
    for (const std::string line : {"Name=Kestro", "Icon=kestro", "Terminal=false", "Type=Application"}) {
        EXPECT_NE(entry.find(line + "\n"), std::string::npos) << line << " in\n" << entry;
    }
    EXPECT_NE(entry.find("\nExec=" + program.string() + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nCategories="), std::string::npos) << entry;
    // The version of the build, as `kestro --version` says it.
    EXPECT_NE(entry.find("\nX-Kestro-Version=" KESTRO_PROJECT_VERSION "\n"), std::string::npos) << entry;
    e2e::ChildProcess validateLauncher({"desktop-file-validate", launcher.string()}, {}, root / "validate-launcher.log");
    EXPECT_TRUE(validateLauncher.succeeds(30s)) << fileText(root / "validate-launcher.log");

    startHost(watcher, "--watcher", root / "watcher.log");
    if (HasFatalFailure()) return;
    startApp(program);
    const fs::path autostart = root / "config" / "autostart" / platform::applicationEntryName();
    ASSERT_TRUE(support::eventually([&] { return fs::exists(autostart); }, 30s)) << appLog();
    EXPECT_NE(fileText(autostart).find("\nExec=" + program.string() + " "), std::string::npos) << fileText(autostart);
    e2e::ChildProcess validateAutostart({"desktop-file-validate", autostart.string()}, {},
                                        root / "validate-autostart.log");
    EXPECT_TRUE(validateAutostart.succeeds(30s)) << fileText(root / "validate-autostart.log");
    EXPECT_FALSE(fs::exists(formerAutostart));
}

}  // namespace
