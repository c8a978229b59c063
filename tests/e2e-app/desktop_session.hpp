#pragma once
// The real `kestro` binary in a desktop session of the test's own making: a private session bus,
// desktop services on it (tray_host), an XEmbed tray (trayer) on the X display, and the loopback
// backend.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e-app/child_process.hpp"
#include "e2e-app/x_desktop.hpp"
#include "support/backend_environment.hpp"
#include "support/fake_backend.hpp"
#include "support/process_tree.hpp"
#include "support/test_runtime.hpp"

namespace e2e {

using namespace std::chrono_literals;

inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// What went to the session's notification server, as dbus-monitor printed it: the ids its Notify
// replies gave (in order) and the ids of each CloseNotification.
struct NotificationTraffic {
    int notifies = 0;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> closed;
};

inline NotificationTraffic notificationTraffic(const std::string& monitorLog) {
    NotificationTraffic traffic;
    std::istringstream in(monitorLog);
    std::vector<std::string> notifySerials;
    enum class Next { nothing, notifyId, closedId } next = Next::nothing;
    auto field = [](const std::string& line, const std::string& name) {
        auto at = line.find(" " + name + "=");
        if (at == std::string::npos) return std::string();
        at += name.size() + 2;
        return line.substr(at, line.find_first_of(" ;", at) - at);
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("method call ", 0) == 0) {
            next = Next::nothing;
            if (line.find("member=Notify") != std::string::npos) {
                ++traffic.notifies;
                notifySerials.push_back(field(line, "sender") + "/" + field(line, "serial"));
            } else if (line.find("member=CloseNotification") != std::string::npos) {
                next = Next::closedId;
            }
        } else if (line.rfind("method return ", 0) == 0) {
            const auto serial = field(line, "destination") + "/" + field(line, "reply_serial");
            next = std::find(notifySerials.begin(), notifySerials.end(), serial) != notifySerials.end() ? Next::notifyId
                                                                                                         : Next::nothing;
        } else if (line.rfind("   uint32 ", 0) == 0 && next != Next::nothing) {
            const auto id = static_cast<std::uint32_t>(std::stoul(line.substr(10)));
            (next == Next::notifyId ? traffic.ids : traffic.closed).push_back(id);
            next = Next::nothing;
        } else if (line.rfind("   ", 0) != 0) {
            next = Next::nothing;
        }
    }
    return traffic;
}

class DesktopSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x.usable()) GTEST_SKIP() << "no X display to run the app on (scripts/test.sh starts Xvfb)";
        if (!onPath("dbus-daemon"))
            GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps.sh installs it)";
        for (const char* name : {"config", "state", "home", "runtime"})
            std::filesystem::create_directories(root / name);
        ::chmod((root / "runtime").c_str(), 0700);
        bus.emplace(e2e::privateSessionBusCommand(root / "bus"),
                    std::map<std::string, std::string>{}, root / "dbus.log");
        // Its services outlive it for a moment (the document portal's mount is in the runtime folder).
        bus->alsoEnding([address = busAddress()] { return support::busClients(address); });
        ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(root / "bus"); }, 10s))
            << fileText(root / "dbus.log");
        backend.setReply("/usage", support::ScriptedReply::json(200, R"({"used":2,"total":10})"));
    }

    // However the case went, the app ends cleanly on SIGTERM, as at logout. A sanitizer's report
    // in the app shows only here, as a failing exit code (the logs hold the report).
    void TearDown() override {
        if (!app) return;
        EXPECT_EQ(e2e::howItEnded(app->terminate(30s)), "exit code 0") << appLog();
    }

    std::string busAddress() const { return "unix:path=" + (root / "bus").string(); }

    std::map<std::string, std::string> appEnvironment() const {
        auto environment = e2e::appSessionEnvironment(root, busAddress(), backend.baseUrl());
        if (trayGrace) environment["KESTRO_TRAY_GRACE_MS"] = *trayGrace;
        return environment;
    }

    // A tray_host serving `what` ("--watcher", "--notifications"), ready once it says so.
    void startHost(std::optional<e2e::ChildProcess>& host, const std::string& what,
                   const std::filesystem::path& log) {
        host.emplace(std::vector<std::string>{KESTRO_TRAY_HOST_PATH, what},
                     std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", busAddress()},
                                                        {"QT_QPA_PLATFORM", "offscreen"}},
                     log);
        ASSERT_TRUE(
            support::eventually([&] { return fileText(log).find("ready") != std::string::npos; }, 10s))
            << fileText(log);
    }

    void startApp(const std::filesystem::path& program = KESTRO_APP_PATH, const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> command{program.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        app.emplace(command, appEnvironment(), root / "kestro.log");
        appStarted = std::chrono::steady_clock::now();
    }

    // Watches what goes to and comes from the session's notification server (see
    // notificationTraffic), from now on.
    void monitorNotifications() {
        notificationMonitor.emplace(
            std::vector<std::string>{"dbus-monitor", "--address", busAddress(),
                                     "type='method_call',interface='org.freedesktop.Notifications'",
                                     "type='method_return'"},
            std::map<std::string, std::string>{}, root / "notification-monitor.log");
        // dbus-monitor prints the NameLost signal its connection gets once it has become a monitor.
        ASSERT_TRUE(support::eventually(
            [&] { return fileText(root / "notification-monitor.log").find("member=NameLost") != std::string::npos; }, 10s))
            << fileText(root / "notification-monitor.log");
    }
    NotificationTraffic notificationTraffic() const {
        return e2e::notificationTraffic(fileText(root / "notification-monitor.log"));
    }

    bool appSays(const std::string& text, std::chrono::milliseconds limit = 20s) {
        return support::eventually([&] { return appLog().find(text) != std::string::npos; }, limit);
    }
    std::string appLog() const { return fileText(root / "kestro.log"); }

    // Starts trayer on the display (skipping the test without it) and waits for the app's icon in it.
    void startTrayAndWaitForTheIcon() {
        if (!onPath("trayer"))
            GTEST_SKIP() << "trayer is not installed (scripts/install-deps.sh installs it)";
        tray.emplace(e2e::trayerCommand(), std::map<std::string, std::string>{}, root / "trayer.log");
        ASSERT_TRUE(support::eventually([&] { return x.hasXEmbedTray(); }, 10s))
            << fileText(root / "trayer.log");
        ASSERT_TRUE(support::eventually([&] { return x.embeddedWindowOf("kestro"); }, 20s))
            << "no kestro window inside the tray\nkestro printed:\n"
            << appLog();
    }

    e2e::XServer x;
    support::TemporaryFolder folder;
    const std::filesystem::path root = folder.path();
    support::FakeBackend backend;
    // The tray's grace period the app gets (KESTRO_TRAY_GRACE_MS), when not the tests' 1 s.
    std::optional<std::string> trayGrace;
    std::chrono::steady_clock::time_point appStarted;
    // Declared last: ended first (the app before the services it uses).
    std::optional<e2e::ChildProcess> bus;
    std::optional<e2e::ChildProcess> notifications;
    std::optional<e2e::ChildProcess> notificationMonitor;
    std::optional<e2e::ChildProcess> watcher;
    std::optional<e2e::ChildProcess> tray;
    std::optional<e2e::ChildProcess> app;
};

}  // namespace e2e
