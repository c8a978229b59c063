#include "app/view/tray_waiter.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/view/desktop_notifications.hpp"
#include "qt_test_application.hpp"

namespace {

using namespace std::chrono_literals;
using kestro::test::processEventsUntil;
using kestro::view::DesktopNotifications;
using kestro::view::Notice;
using kestro::view::TrayWaiter;

const std::string noTrayLine = std::string("kestro: ") + TrayWaiter::noTraySummary + ". " + TrayWaiter::noTrayBody;

// The desktop around the waiter: a tray or none, a clock the test moves, and a notification
// server that answers Notify at once or when the test says so.
struct Desktop {
    bool tray = false;
    int shown = 0;
    int probes = 0;
    std::vector<std::string> reports;
    std::vector<std::string> lines;
    std::vector<Notice> notified;
    std::vector<std::uint32_t> closed;
    bool replyAtOnce = true;
    std::vector<std::function<void(std::optional<std::uint32_t>)>> unanswered;
    std::uint32_t nextId = 40;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    DesktopNotifications notifications{server()};
    std::optional<DesktopNotifications::Ticket> notice;

    DesktopNotifications::Server server() {
        return {[this](const Notice& sent, std::function<void(std::optional<std::uint32_t>)> replied) {
                    notified.push_back(sent);
                    if (replyAtOnce) {
                        replied(++nextId);
                    } else {
                        unanswered.push_back(std::move(replied));
                    }
                },
                [this](std::uint32_t id) { closed.push_back(id); },
                [this](const std::string& line) { lines.push_back(line); }};
    }

    TrayWaiter::Hooks hooks() {
        return {[this] {
                    ++probes;
                    return tray;
                },
                [this] { ++shown; },
                [this](const std::string& summary, const std::string& body) {
                    reports.push_back(summary);
                    notice = notifications.tell(summary, body);
                },
                [this] {
                    if (notice) notifications.withdraw(*notice);
                },
                [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                    timers.emplace_back(delay, std::move(fn));
                }};
    }

    // The grace period runs out.
    void graceEnds() {
        auto due = std::move(timers);
        timers.clear();
        for (auto& [delay, fn] : due) fn();
    }

    // The server answers the Notify calls it has not answered yet (no id: it refused).
    void serverAnswers(bool withId = true) {
        auto due = std::move(unanswered);
        unanswered.clear();
        for (auto& replied : due) replied(withId ? std::optional<std::uint32_t>(++nextId) : std::nullopt);
    }
};

constexpr auto grace = 5000ms;

TEST(TrayWaiter, ATrayAtStartShowsTheIconAtOnceWithoutAWord) {
    kestro::test::qtApplication();
    Desktop desktop;
    desktop.tray = true;
    TrayWaiter waiter(desktop.hooks(), grace);
    waiter.start();
    waiter.start();
    EXPECT_EQ(desktop.shown, 1);
    EXPECT_TRUE(desktop.reports.empty());
    EXPECT_TRUE(desktop.timers.empty()) << "a grace period with the tray already there";
    EXPECT_FALSE(waiter.isWaiting());
}

// Nothing is looked at while nothing happens: only a sign that a tray appeared (a watcher taking
// its name, a host registering, an XEmbed tray announcing itself) makes the waiter look again.
// Nothing is said before the grace period ends; then once, on standard error and as a
// notification with Kestro's icon, withdrawn with the server's id when a tray comes after all.
TEST(TrayWaiter, WithoutATrayItSaysSoOnceAfterTheGraceAndLooksAgainOnlyWhenATraySignals) {
    kestro::test::qtApplication();
    Desktop desktop;
    TrayWaiter waiter(desktop.hooks(), grace);
    waiter.traySignalled();
    EXPECT_EQ(desktop.probes, 0) << "not started yet";
    waiter.start();
    EXPECT_TRUE(desktop.reports.empty()) << "told before the grace period ended";
    ASSERT_EQ(desktop.timers.size(), 1u);
    EXPECT_EQ(desktop.timers.front().first, grace);
    desktop.graceEnds();
    EXPECT_EQ(desktop.reports, std::vector<std::string>{TrayWaiter::noTraySummary});
    EXPECT_EQ(desktop.lines, std::vector<std::string>{noTrayLine});
    ASSERT_EQ(desktop.notified.size(), 1u);
    const Notice& sent = desktop.notified.front();
    EXPECT_EQ(sent.summary.toStdString(), TrayWaiter::noTraySummary);
    EXPECT_EQ(sent.body.toStdString(), TrayWaiter::noTrayBody);
    // The icon travels as pixels, so it shows without an installed icon theme; a theme name is
    // given only where a theme has it.
    EXPECT_TRUE(sent.appIcon.isEmpty() || sent.appIcon == "kestro") << sent.appIcon.toStdString();
    ASSERT_EQ(sent.imageRgba.size(), qsizetype(sent.imageWidth) * sent.imageHeight * 4);
    ASSERT_GE(sent.imageWidth, 32);
    QImage image(reinterpret_cast<const uchar*>(sent.imageRgba.constData()), sent.imageWidth, sent.imageHeight,
                 sent.imageWidth * 4, QImage::Format_RGBA8888);
    EXPECT_EQ(image.pixelColor(sent.imageWidth / 8, sent.imageHeight / 2), QColor(0x2B, 0x5F, 0xD9))
        << "not Kestro's blue badge";
    EXPECT_EQ(desktop.shown, 0);
    EXPECT_TRUE(waiter.isWaiting());
    processEventsUntil([] { return false; }, 100ms);
    EXPECT_EQ(desktop.probes, 2) << "looked again with no sign of a tray";

    // A watcher without a host yet: still nothing to show.
    waiter.traySignalled();
    EXPECT_EQ(desktop.shown, 0);
    EXPECT_TRUE(waiter.isWaiting());
    EXPECT_TRUE(desktop.closed.empty());

    desktop.tray = true;
    waiter.traySignalled();
    EXPECT_EQ(desktop.shown, 1);
    EXPECT_FALSE(waiter.isWaiting());
    EXPECT_EQ(desktop.closed, std::vector<std::uint32_t>{desktop.nextId}) << "not the id Notify returned";

    // Another sign, and a late timer: the notice is not closed twice nor told again.
    waiter.traySignalled();
    desktop.graceEnds();
    EXPECT_EQ(desktop.shown, 1);
    EXPECT_EQ(desktop.closed.size(), 1u);
    EXPECT_EQ(desktop.reports.size(), 1u);
    EXPECT_EQ(desktop.lines.size(), 1u);
}

// The usual login: the tray comes within the grace period, heard of by its sign or, where the sign
// went unheard, seen when the period ends. Nothing is said, nothing sent.
TEST(TrayWaiter, ATrayThatComesWithinTheGracePeriodIsNeverToldOf) {
    kestro::test::qtApplication();
    for (bool signalled : {true, false}) {
        SCOPED_TRACE(signalled ? "signalled" : "seen at the end");
        Desktop desktop;
        TrayWaiter waiter(desktop.hooks(), grace);
        waiter.start();
        desktop.tray = true;
        if (signalled) waiter.traySignalled();
        desktop.graceEnds();
        EXPECT_EQ(desktop.shown, 1);
        EXPECT_FALSE(waiter.isWaiting());
        EXPECT_TRUE(desktop.reports.empty());
        EXPECT_TRUE(desktop.lines.empty());
        EXPECT_TRUE(desktop.notified.empty());
        EXPECT_TRUE(desktop.closed.empty());
    }
}

// The tray comes after the notice was sent but before the server said its id: the notice is
// closed as soon as the id comes. A server that refused leaves nothing to close.
TEST(TrayWaiter, ANoticeWhoseIdComesAfterTheTrayIsClosedWhenTheIdComes) {
    kestro::test::qtApplication();
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "answered late");
        Desktop desktop;
        desktop.replyAtOnce = false;
        TrayWaiter waiter(desktop.hooks(), grace);
        waiter.start();
        desktop.graceEnds();
        ASSERT_EQ(desktop.unanswered.size(), 1u);
        desktop.tray = true;
        waiter.traySignalled();
        waiter.traySignalled();
        EXPECT_EQ(desktop.shown, 1);
        EXPECT_TRUE(desktop.closed.empty()) << "closed before its id was known";
        desktop.serverAnswers(!refused);
        EXPECT_EQ(desktop.closed, refused ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{desktop.nextId});
        desktop.notifications.withdraw(*desktop.notice);
        EXPECT_EQ(desktop.closed.size(), refused ? 0u : 1u) << "closed twice";
        EXPECT_EQ(desktop.lines.size(), 1u);
    }
}

// A start by hand waits a few seconds, a start at login (the autostart entry's argument) longer;
// the environment may set another period, and a value that is not a whole number of milliseconds
// up to ten minutes is not taken.
TEST(TrayWaiter, TheGracePeriodIsLongerAtLoginAndTheEnvironmentMaySetIt) {
    EXPECT_EQ(TrayWaiter::gracePeriod(false, nullptr), TrayWaiter::startedByHandGrace);
    EXPECT_EQ(TrayWaiter::gracePeriod(true, ""), TrayWaiter::launchedAtLoginGrace);
    EXPECT_GT(TrayWaiter::launchedAtLoginGrace, TrayWaiter::startedByHandGrace);
    EXPECT_GE(TrayWaiter::startedByHandGrace, 3s) << "shorter than a panel's restart";
    EXPECT_EQ(TrayWaiter::gracePeriod(true, "250"), 250ms);
    EXPECT_EQ(TrayWaiter::gracePeriod(false, "0"), 0ms);
    EXPECT_EQ(TrayWaiter::gracePeriod(false, "600000"), 600000ms);
    for (const char* bad : {"-1", "2s", "1.5", "600001", "99999999999999999999"})
        EXPECT_EQ(TrayWaiter::gracePeriod(false, bad), TrayWaiter::startedByHandGrace) << bad;
}

// A panel restarted while the app runs: the icon, once shown, follows each tray that appears anew by
// itself (Qt docks it again, its item registers with the new watcher). It is not made again, which
// would drop the item a host may be reading, and the signs are not looked into: a look at the
// watcher blocks while a panel that has just started reads the item.
TEST(TrayWaiter, OnceShownTheIconIsLeftToFollowEveryNewTrayByItself) {
    kestro::test::qtApplication();
    Desktop desktop;
    desktop.tray = true;
    TrayWaiter waiter(desktop.hooks(), grace);
    waiter.start();
    ASSERT_EQ(desktop.shown, 1);
    ASSERT_EQ(desktop.probes, 1);
    for (int restart = 1; restart <= 3; ++restart) {
        desktop.tray = false;
        waiter.traySignalled();
        desktop.tray = true;
        waiter.traySignalled();
    }
    desktop.graceEnds();
    EXPECT_EQ(desktop.shown, 1);
    EXPECT_EQ(desktop.probes, 1);
    EXPECT_TRUE(desktop.reports.empty());
    EXPECT_TRUE(desktop.closed.empty());
}

}  // namespace
