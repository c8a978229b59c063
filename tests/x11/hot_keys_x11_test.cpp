/*
 * Runs the global shortcut layer against a real X server. Each fixture test builds an
 * XcbHotKeyBackend on a fresh connection and wraps it in a ShortcutLayer. It then uses the XTest
 * driver to press keys, grab keys as another client, or rewrite the keyboard and modifier maps,
 * and runs the io_context until the callbacks have counted the expected presses and releases.
 * Registration failures and notices come out as printed lines, which the fixture's sink collects
 * so tests can compare them exactly. One plain test checks how a Wayland session is told from the
 * session type and display variables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "platform/defaults/user_defaults.hpp"
#include "platform/hotkeys/xcb_hot_key_backend.hpp"
#include "platform/notifications/notification_center.hpp"
#include "platform/runtime/print.hpp"
#include "shortcuts/global_shortcuts.hpp"
#include "support/backend_environment.hpp"
#include "x11_driver.hpp"

namespace {

using namespace GlobalShortcuts;
using namespace std::chrono_literals;
namespace Keysym = x11_test::Keysym;

// Shared shortcuts: controlP is the watched combination in most tests, and controlM serves as the
// sentinel or the end key.
const Shortcut controlP(Key::p, {Modifier::control});
const Shortcut controlM(Key::m, {Modifier::control});

class X11HotKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when the driver reports no display, no connection or no XTest.
        if (auto reason = driver.unavailable(); !reason.empty()) GTEST_SKIP() << reason;
        // A backend may come up without a connection, so creation is retried up to 20 times,
        // sleeping 50 ms before each retry, and stops at the first connected one.
        for (int attempt = 0; attempt < 20 && !(backend && backend->isConnected()); ++attempt) {
            if (attempt) std::this_thread::sleep_for(50ms);
            backend = platform::XcbHotKeyBackend::create(io.get_executor(), shared.get_executor());
        }
        ASSERT_TRUE(backend->isConnected());
        // The layer takes its keyboard layout from the backend, so it is created only once the
        // connection is confirmed.
        layer = ShortcutLayer::create(defaults, notifications, io.get_executor(), backend,
                                      backend->keyboardLayout());
    }
    void TearDown() override {
        // Removes any layer a test installed, then drops the layer before the backend it was
        // created with.
        ShortcutLayer::install(nullptr);
        layer.reset();
        backend.reset();
    }

    // Counts the presses and releases of a name.
    struct Counts {
        int down = 0;
        int up = 0;
    };
    // A modifier map with nothing on Mod3, which the tests move other modifiers to. Debian 12's
    // default keymap leaves it free; Debian 13's has the Level 5 shift there, which no test uses.
    static std::vector<xcb_keycode_t> withMod3Free(std::vector<xcb_keycode_t> map, int perModifier) {
        // Modifier maps list Shift, Lock, Control and Mod1 to Mod5 in that order, perModifier
        // keycodes each, so the block starting at 5 * perModifier is Mod3; zero marks an unused
        // slot.
        std::fill_n(map.begin() + 5 * perModifier, perModifier, xcb_keycode_t{0});
        return map;
    }
    // Both callbacks capture the same shared_ptr, so the counts stay valid as long as the layer
    // keeps either handler.
    std::shared_ptr<Counts> follow(const Name& name) {
        auto counts = std::make_shared<Counts>();
        layer->onKeyDown(name, [counts] { ++counts->down; });
        layer->onKeyUp(name, [counts] { ++counts->up; });
        return counts;
    }

    x11_test::Driver driver;
    boost::asio::io_context io;          // the main executor
    boost::asio::thread_pool shared{1};  // where the connection is watched
    support::TemporaryFolder folder;
    platform::UserDefaults defaults{folder.path() / "defaults.json"};
    platform::NotificationCenter notifications;
    std::shared_ptr<platform::XcbHotKeyBackend> backend;
    std::shared_ptr<ShortcutLayer> layer;
    std::vector<std::string> lines;
    // Members are built before SetUp runs, so lines also collects anything printed while the
    // backend and layer are created.
    platform::ScopedPrintSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

// Presses once with no locks, then with NumLock, then CapsLock, then both; each lock changes the
// modifier state, yet the grab must fire exactly once.
TEST_F(X11HotKeys, ControlPRunsKeyDownOnceAndKeyUpOnceWhateverLocksAreOn) {
    auto counts = follow(layer->name("startSession", controlP));
    driver.chord({Keysym::controlL, Keysym::p});
    ASSERT_TRUE(support::runUntil(io, [&] { return counts->up == 1; }));
    EXPECT_EQ(counts->down, 1);

    struct Lock {
        std::uint32_t keysym;
        const char* name;
    };
    for (auto locks :
         {std::vector<Lock>{{Keysym::numLock, "NumLock"}}, std::vector<Lock>{{Keysym::capsLock, "CapsLock"}},
          std::vector<Lock>{{Keysym::numLock, "NumLock"}, {Keysym::capsLock, "CapsLock"}}}) {
        // Tapping each lock a second time must return to this state, so every case starts from the
        // same modifiers.
        std::uint16_t before = driver.modifierState();
        for (const auto& lock : locks) driver.tap(lock.keysym);
        EXPECT_NE(driver.modifierState(), before) << "the lock did not engage";
        // Counting from the current totals lets each case expect exactly one more press and one
        // more release.
        int down = counts->down;
        driver.chord({Keysym::controlL, Keysym::p});
        // The message names the last lock of the case, which tells the three cases apart.
        EXPECT_TRUE(support::runUntil(io, [&] { return counts->up == down + 1; })) << locks.back().name;
        EXPECT_EQ(counts->down, down + 1) << locks.back().name;
        for (const auto& lock : locks) driver.tap(lock.keysym);
        EXPECT_EQ(driver.modifierState(), before);
    }
}

// Control+M, pressed last each time, shows that everything before it has been handled.
TEST_F(X11HotKeys, OtherCombinationsAndUnregisteredOrDisabledNamesRunNothing) {
    Name name = layer->name("startSession", controlP);
    auto counts = follow(name);
    auto sentinel = follow(layer->name("endSession", controlM));
    // A bare P and Control+Shift+P must not match Control+P, because the modifiers have to be
    // exactly those of the shortcut.
    driver.tap(Keysym::p);
    driver.chord({Keysym::controlL, Keysym::shiftL, Keysym::p});
    driver.chord({Keysym::controlL, Keysym::m});
    // The negative cases give nothing to wait for, so waiting for the sentinel's release shows
    // they have been processed.
    ASSERT_TRUE(support::runUntil(io, [&] { return sentinel->up == 1; }));

    // Clearing the shortcut leaves the name with no combination, so Control+P must reach nothing.
    layer->setShortcut(std::nullopt, name);
    driver.chord({Keysym::controlL, Keysym::p});
    driver.chord({Keysym::controlL, Keysym::m});
    ASSERT_TRUE(support::runUntil(io, [&] { return sentinel->up == 2; }));

    // The combination is restored before disabling, so this phase checks that a disabled name
    // stays silent even with a key set.
    layer->setShortcut(controlP, name);
    layer->disable({name});
    driver.chord({Keysym::controlL, Keysym::p});
    driver.chord({Keysym::controlL, Keysym::m});
    ASSERT_TRUE(support::runUntil(io, [&] { return sentinel->up == 3; }));
    // The counts are checked only here, after all three phases.
    EXPECT_EQ(counts->down, 0);
    EXPECT_EQ(counts->up, 0);
}

TEST_F(X11HotKeys, HoldingTheKeyGivesOneKeyDownAndTheReleaseFollowsThePress) {
    auto counts = follow(layer->name("startSession", controlP));
    auto control = driver.keycode(Keysym::controlL);
    auto p = driver.keycode(Keysym::p);
    // Sent as separate presses rather than a chord so that P stays held while the loop runs.
    driver.down(control);
    driver.down(p);
    // Longer than the server's auto-repeat delay.
    x11_test::runFor(io, 1200ms);
    // Auto-repeat sends more presses of P while it is held, yet only one keyDown may reach the
    // callback.
    EXPECT_EQ(counts->down, 1);
    // Control goes up first: the release still belongs to Control-P.
    driver.up(control);
    driver.up(p);
    ASSERT_TRUE(support::runUntil(io, [&] { return counts->up == 1; }));
    EXPECT_EQ(counts->down, 1);
}

TEST_F(X11HotKeys, ACombinationAnotherClientHoldsFailsWithTheFailureLine) {
    auto p = driver.keycode(Keysym::p);
    // The driver's connection grabs Control+P first, so the backend's grab of the same combination
    // is refused.
    ASSERT_TRUE(driver.grabKey(p, XCB_MOD_MASK_CONTROL));
    Name name = layer->name("startSession", controlP);
    // The refusal is printed while the name is created, before the io_context has run at all.
    EXPECT_EQ(lines, std::vector<std::string>{"Error registering hotkey \u2303P: 10"});
    // A refused combination is not listed among the registered shortcuts.
    EXPECT_TRUE(layer->registeredShortcuts().empty());

    // Once the other client lets go, enabling takes it.
    driver.ungrabKey(p, XCB_MOD_MASK_CONTROL);
    layer->enable({name});
    auto counts = follow(name);
    driver.chord({Keysym::controlL, Keysym::p});
    EXPECT_TRUE(support::runUntil(io, [&] { return counts->down == 1; }));
}

TEST_F(X11HotKeys, OptionAndCommandUseTheServersAltAndSuperModifiersWhereverTheMapPutsThem) {
    auto option = follow(layer->name("option", Shortcut(Key::m, {Modifier::option})));
    auto command = follow(layer->name("command", Shortcut(Key::m, {Modifier::command})));
    driver.chord({Keysym::altL, Keysym::m});
    ASSERT_TRUE(support::runUntil(io, [&] { return option->up == 1; }));
    driver.chord({Keysym::superL, Keysym::m});
    ASSERT_TRUE(support::runUntil(io, [&] { return command->up == 1; }));
    EXPECT_EQ(option->down, 1);
    EXPECT_EQ(command->down, 1);

    // The function modifier has no X11 counterpart.
    layer->name("function", Shortcut(Key::m, {Modifier::function}));
    // The function modifier makes registration print a failure carrying
    // HotKeyStatus::unsupportedModifier, and no grab is made.
    EXPECT_EQ(lines, std::vector<std::string>{"Error registering hotkey \U0001F310\uFE0EM: " +
                                              std::to_string(platform::HotKeyStatus::unsupportedModifier)});

    // A modifier map change grabs again.
    auto connection = driver.connection();
    auto reply = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    ASSERT_NE(reply, nullptr);
    // The server reports how many keycodes each modifier gets, and the map holds eight such
    // blocks.
    int perModifier = reply->keycodes_per_modifier;
    std::vector<xcb_keycode_t> original(xcb_get_modifier_mapping_keycodes(reply),
                                        xcb_get_modifier_mapping_keycodes(reply) + 8 * perModifier);
    std::free(reply);

    // Move the Super keys from Mod4 to Mod3.
    auto moved = withMod3Free(original, perModifier);
    // Swaps the Mod3 and Mod4 blocks (indices 5 and 6); with perModifier 4, entries 20 to 23 trade
    // places with 24 to 27, so Super moves to Mod3.
    for (int i = 0; i < perModifier; ++i) std::swap(moved[5 * perModifier + i], moved[6 * perModifier + i]);
    auto set = [&](std::vector<xcb_keycode_t>& map) {
        auto result = xcb_set_modifier_mapping_reply(
            connection,
            xcb_set_modifier_mapping(connection, static_cast<std::uint8_t>(perModifier), map.data()),
            nullptr);
        // Success needs both a reply and a success status; the reply is freed either way.
        bool ok = result && result->status == XCB_MAPPING_STATUS_SUCCESS;
        std::free(result);
        return ok;
    };
    ASSERT_TRUE(set(moved));
    // Gives the backend time to see the mapping change and grab again with the new modifier bit.
    x11_test::runFor(io, 300ms);
    driver.chord({Keysym::superL, Keysym::m});
    // The result is stored rather than asserted, so the original map is restored before a failed
    // wait can end the test.
    bool fired = support::runUntil(io, [&] { return command->down == 2; });
    ASSERT_TRUE(set(original));
    EXPECT_TRUE(fired);
    // After restoring, the grab must follow Super back to its first modifier.
    x11_test::runFor(io, 300ms);
    driver.chord({Keysym::superL, Keysym::m});
    EXPECT_TRUE(support::runUntil(io, [&] { return command->down == 3; }));
}

TEST_F(X11HotKeys, AHotKeyAnotherClientHeldIsTakenWhenAskedOrAtTheNextKeymapChangeAndReportedOnce) {
    auto p = driver.keycode(Keysym::p);
    ASSERT_TRUE(driver.grabKey(p, XCB_MOD_MASK_CONTROL));
    Name name = layer->name("startSession", controlP);
    auto counts = follow(name);
    // Neither an explicit retry nor a keymap change takes the combination while the other client
    // still holds it.
    layer->retryRefusedHotKeys();
    driver.touchKeymap();
    x11_test::runFor(io, 300ms);
    EXPECT_TRUE(layer->registeredShortcuts().empty());

    driver.ungrabKey(p, XCB_MOD_MASK_CONTROL);
    // Once the grab is released, the keymap change alone must make the layer register the
    // combination again.
    driver.touchKeymap();
    ASSERT_TRUE(support::runUntil(io, [&] { return !layer->registeredShortcuts().empty(); }));
    driver.chord({Keysym::controlL, Keysym::p});
    EXPECT_TRUE(support::runUntil(io, [&] { return counts->down == 1; }));
    // One failure line in total: later refusals of the same combination are not printed again.
    EXPECT_EQ(lines, std::vector<std::string>{"Error registering hotkey \u2303P: 10"});
}

// Option+M is Mod1+M until the Alt keys move to Mod3, where another client holds M.
TEST_F(X11HotKeys, AGrabAKeymapChangeTakesAwayIsReportedAndTakenAgainLater) {
    auto counts = follow(layer->name("option", Shortcut(Key::m, {Modifier::option})));
    ASSERT_EQ(layer->registeredShortcuts().size(), 1u);
    int perModifier = 0;
    auto original = driver.modifierMap(perModifier);
    ASSERT_FALSE(original.empty());
    auto moved = withMod3Free(original, perModifier);
    // Swaps Mod1 (index 3) with the emptied Mod3 (index 5), so Alt becomes Mod3 and Option+M now
    // needs Mod3+M.
    for (int i = 0; i < perModifier; ++i) std::swap(moved[3 * perModifier + i], moved[5 * perModifier + i]);
    auto m = driver.keycode(Keysym::m);
    // The grab is made before the map changes, so the backend's grab under the new map is refused.
    ASSERT_TRUE(driver.grabKey(m, XCB_MOD_MASK_3));
    ASSERT_TRUE(driver.setModifierMap(moved, perModifier));
    // Both results are stored rather than asserted, so the grab is released and the map restored
    // before any check can end the test.
    bool reported = support::runUntil(io, [&] { return !lines.empty(); });
    bool dropped = layer->registeredShortcuts().empty();

    driver.ungrabKey(m, XCB_MOD_MASK_3);
    ASSERT_TRUE(driver.setModifierMap(original, perModifier));
    EXPECT_TRUE(reported);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(lines, std::vector<std::string>{"Error registering hotkey \u2325M: 10"});
    ASSERT_TRUE(support::runUntil(io, [&] { return !layer->registeredShortcuts().empty(); }));
    driver.chord({Keysym::altL, Keysym::m});
    EXPECT_TRUE(support::runUntil(io, [&] { return counts->down == 1; }));
    // Taking the combination back printed no second line.
    EXPECT_EQ(lines.size(), 1u);
}

TEST(WaylandSession, IsToldByTheSessionTypeOrAWaylandDisplayNotByAMissingDisplay) {
    struct Case {
        const char* sessionType;
        const char* waylandDisplay;
        bool wayland;
    };
    // The session type "wayland" is enough on its own; a non-empty Wayland display is enough
    // unless the type is "x11"; an empty display counts as unset.
    for (const auto& c : std::vector<Case>{{"wayland", nullptr, true},
                                           {"wayland", "wayland-0", true},
                                           {nullptr, "wayland-0", true},
                                           {"tty", "wayland-1", true},
                                           {"", "wayland-0", true},
                                           {"x11", "wayland-0", false},
                                           {"x11", nullptr, false},
                                           {"tty", nullptr, false},
                                           {nullptr, "", false},
                                           {nullptr, nullptr, false}}) {
        // Null values are shown as "(unset)" so each failing case can be identified.
        EXPECT_EQ(platform::isWaylandSession(c.sessionType, c.waylandDisplay), c.wayland)
            << (c.sessionType ? c.sessionType : "(unset)") << " / " << (c.waylandDisplay ? c.waylandDisplay : "(unset)");
    }
}

// Under XWayland (DISPLAY set in a Wayland session) the grabs are still made, and the limit is
// said once, however many backends start.
TEST_F(X11HotKeys, AWaylandSessionWithXWaylandIsSaidOnceAndStillGrabs) {
    // The variable is saved, set for the two creations only, then restored or unset, so later
    // tests see the environment as it was.
    const char* before = std::getenv("XDG_SESSION_TYPE");
    std::string saved = before ? before : "";
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    // Two backends are created to show the notice is printed once in total, not once per backend.
    auto first = platform::XcbHotKeyBackend::create(io.get_executor(), shared.get_executor());
    auto second = platform::XcbHotKeyBackend::create(io.get_executor(), shared.get_executor());
    if (before) {
        setenv("XDG_SESSION_TYPE", saved.c_str(), 1);
    } else {
        unsetenv("XDG_SESSION_TYPE");
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Global shortcuts are not available. This Wayland desktop offers "
                                              "applications no global keyboard shortcuts; Kestro's work only while a "
                                              "window of an X11 application has focus. Start and end calls from "
                                              "Kestro's menu in the panel."});
    EXPECT_TRUE(first->isConnected());
    // Raw code and modifier values go straight to the backend, showing that grabs are still made
    // in this session type.
    EXPECT_EQ(first->registerHotKey(35, 4096, {hotKeySignature, 1}), platform::HotKeyStatus::ok);
    // Unregisters with the same signature pair that was used to register.
    first->unregisterHotKey({hotKeySignature, 1});
}

// setxkbmap's own connection may meet the same resets as ours.
bool setLayout(const std::string& layout) {
    // Up to ten tries, 100 ms apart; an exit status of 0 counts as success, and setxkbmap's error
    // output is discarded.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (std::system(("setxkbmap -layout " + layout + " 2>/dev/null").c_str()) == 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The keys are bound by position, as on a US keyboard, and named as the user's layout has them:
// under AZERTY the end key is Control+, (where a US keyboard has M), and the key marked M (where a
// US keyboard has the semicolon) ends nothing.
TEST_F(X11HotKeys, DescriptionsReadTheServersKeymap) {
    // Descriptions under the starting US layout, before any layout change.
    EXPECT_EQ(layer->description(controlP), "\u2303P");
    EXPECT_EQ(layer->description(Shortcut(Key::a, {Modifier::command})), "\u2318A");
    const auto usM = driver.keycode(Keysym::m);
    // The keycode of M is taken under US first, so it can be compared with AZERTY's comma later.
    if (!setLayout("fr")) GTEST_SKIP() << "setxkbmap cannot change the layout";
    auto counts = follow(layer->name("startSession", controlP));
    auto ended = follow(layer->name("endSession", controlM));
    // Gives the backend time to see the layout change before descriptions are read and keys
    // pressed.
    x11_test::runFor(io, 300ms);
    std::string azerty = layer->description(Shortcut(Key::a, {Modifier::command}));
    std::string endKey = layer->description(controlM);
    const auto comma = driver.keycode(Keysym::comma);
    // Control+M first: once Control+P is seen, the press before it was handled too.
    driver.chord({Keysym::controlL, Keysym::m});
    driver.chord({Keysym::controlL, Keysym::p});
    bool fired = support::runUntil(io, [&] { return counts->down == 1; });
    // Read before Control+comma is pressed, so it counts only what the key marked M did.
    const int endedByM = ended->down;
    driver.chord({Keysym::controlL, Keysym::comma});
    bool endedByComma = support::runUntil(io, [&] { return ended->up == 1; });
    // The US layout is restored before the checks, so a failure does not leave AZERTY for later
    // tests.
    EXPECT_TRUE(setLayout("us"));
    EXPECT_EQ(azerty, "\u2318Q");
    EXPECT_EQ(endKey, "\u2303,");
    EXPECT_EQ(comma, usM) << "AZERTY's comma is not where a US keyboard has M";
    EXPECT_TRUE(fired);
    EXPECT_EQ(endedByM, 0) << "the key marked M ended the call";
    EXPECT_TRUE(endedByComma) << "Control+, did not end the call";
    EXPECT_EQ(ended->down, 1);
    // After the wait, the descriptions must follow the layout back to US.
    x11_test::runFor(io, 300ms);
    EXPECT_EQ(layer->description(Shortcut(Key::a, {Modifier::command})), "\u2318A");
    EXPECT_EQ(layer->description(controlM), "\u2303M");
}

TEST_F(X11HotKeys, TheApplicationsDeclarationsWorkOnARealPress) {
    // Installs the fixture's layer for the free functions and Name's constructor; TearDown
    // uninstalls it.
    ShortcutLayer::install(layer);
    Name startSession("startSession", Shortcut(Key::p, {Modifier::control}));
    // Declaring the name stores its default combination in user defaults, under a key built from
    // the name.
    EXPECT_EQ(defaults.string("GlobalShortcuts_startSession"),
              R"({"carbonKeyCode":35,"carbonModifiers":4096})");
    int started = 0;
    GlobalShortcuts::onKeyDown(startSession, [&] { ++started; });
    driver.chord({Keysym::controlL, Keysym::p});
    ASSERT_TRUE(support::runUntil(io, [&] { return started == 1; }));
    // Runs a little longer to show that the single chord produced no second press.
    x11_test::runFor(io, 100ms);
    EXPECT_EQ(started, 1);
}

}  // namespace
