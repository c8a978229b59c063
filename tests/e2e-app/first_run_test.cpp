// The first contacts with `kestro` at a terminal: the API key typed or pasted at the prompt of
// `kestro --set-credential`, `kestro --help`, and `kestro` where no graphical session can be
// reached. The real binary, on a real pseudo-terminal where a user's terminal would be.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/backend_config.hpp"
#include "e2e-app/child_process.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "support/backend_environment.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::fileText;

constexpr const char* prompt = "Paste your Kestro API key and press Enter:";

class FirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"config", "home", "runtime"}) fs::create_directories(root / name);
        fs::permissions(root / "runtime", fs::perms::owner_all);
    }

    // A user's own folders, and no graphical session unless a case names one.
    std::map<std::string, std::string> environment() const {
        return {{"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                {"HOME", (root / "home").string()},
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""},
                {"QT_QPA_PLATFORM", ""},
                {"XDG_SESSION_TYPE", ""}};
    }

    std::optional<std::string> stored() const {
        platform::UserDefaults defaults(root / "config" / "kestro" / "defaults.json");
        return kestro::storedCredential(defaults);
    }

    // `kestro --set-credential` on a terminal of its own, once it asks for the key.
    e2e::ChildProcess& askAtTerminal() {
        store.reset();
        terminal.emplace();
        before = terminal->settings();
        store.emplace(std::vector<std::string>{KESTRO_APP_PATH, "--set-credential"}, environment(), *terminal);
        EXPECT_TRUE(terminal->shows(prompt, 30s)) << terminal->shown();
        return *store;
    }

    // Runs `arguments` with `environment` to its end; its output is in `log`.
    std::optional<int> run(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
        e2e::ChildProcess kestro(arguments, environment, log);
        return kestro.waitForExit(30s);
    }

    support::TemporaryFolder folder;
    const fs::path root = folder.path();
    const fs::path log = root / "kestro.log";
    std::optional<e2e::PseudoTerminal> terminal;
    termios before{};
    std::optional<e2e::ChildProcess> store;
};

TEST_F(FirstRun, AtATerminalTheKeyIsAskedForNotShownAndStoredAtEnter) {
    auto& kestro = askAtTerminal();
    EXPECT_EQ(terminal->settings().c_lflag & ECHO, 0u) << "the terminal shows what is typed";
    terminal->type("sk-typed-7f3a\r");
    // Enter is enough: no Control-D.
    EXPECT_EQ(e2e::howItEnded(kestro.waitForExit(30s)), "exit code 0") << terminal->shown();
    EXPECT_EQ(stored(), "sk-typed-7f3a");

    const auto shown = terminal->shown();
    EXPECT_EQ(shown.find("sk-typed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("credential stored"), std::string::npos) << shown;
    EXPECT_TRUE(e2e::sameSettings(terminal->settings(), before));
}

// However it is stopped while it asks, the terminal shows what is typed again and nothing is stored.
TEST_F(FirstRun, StoppedWhileItAsksTheTerminalIsAsBeforeAndNothingIsStored) {
    const std::map<std::string, int> ends{{"\x03", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const auto& [how, signal] : ends) {
        SCOPED_TRACE(how == "\x03" ? std::string("Control-C") : how);
        auto& kestro = askAtTerminal();
        terminal->type("sk-half");
        if (how == "\x03") {
            terminal->type(how);
        } else {
            kestro.signal(signal);
        }
        auto status = kestro.waitForExit(30s);
        ASSERT_TRUE(status.has_value()) << terminal->shown();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << e2e::howItEnded(status);
        EXPECT_TRUE(e2e::sameSettings(terminal->settings(), before)) << "the echo was left off";
        EXPECT_EQ(terminal->shown().find("sk-half"), std::string::npos);
        EXPECT_EQ(stored(), std::nullopt);
    }
}

// An empty line, or Control-D at once, stores nothing and says so as for an empty pipe; a line
// the terminal may have cut short is refused.
TEST_F(FirstRun, AnEmptyLineControlDOrAnOverlongLineStoresNothing) {
    const std::string empty = "No credential was given on standard input.";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\r", empty}, {"  \r", empty}, {"\x04", empty}, {std::string(4050, 'k') + "\r", "too long"}};
    for (const auto& [keys, words] : cases) {
        SCOPED_TRACE(keys.size() > 3 ? "a long line" : keys == "\x04" ? "Control-D" : "an empty line");
        auto& kestro = askAtTerminal();
        terminal->type(keys);
        EXPECT_EQ(e2e::howItEnded(kestro.waitForExit(30s)), "exit code 1") << terminal->shown();
        EXPECT_NE(terminal->shown().find(words), std::string::npos) << terminal->shown();
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_TRUE(e2e::sameSettings(terminal->settings(), before));
    }
}

// An X display whose server does not run: a number no socket of this machine answers to.
std::string deadDisplay() {
    const std::string sockets = fileText("/proc/net/unix");
    for (int number = 97; number < 200; ++number) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        if (!fs::exists(path) && !fs::exists("/tmp/.X" + std::to_string(number) + "-lock") &&
            sockets.find(path + "\n") == std::string::npos) {
            return ":" + std::to_string(number);
        }
    }
    return {};
}

TEST_F(FirstRun, HelpIsAnsweredWithOrWithoutADisplay) {
    auto withDisplay = environment();
    const char* display = std::getenv("DISPLAY");
    withDisplay["DISPLAY"] = display ? display : "";
    withDisplay["QT_QPA_PLATFORM"] = "xcb";
    for (const auto& [name, setting] :
         std::map<std::string, std::map<std::string, std::string>>{{"no display", environment()},
                                                                   {"the test's display", withDisplay}}) {
        SCOPED_TRACE(name);
        fs::remove(log);
        EXPECT_EQ(e2e::howItEnded(run({KESTRO_APP_PATH, "--help"}, setting)), "exit code 0") << fileText(log);
        EXPECT_EQ(fileText(log).rfind("usage: kestro [--set-credential | --version | --help]\n", 0), 0u) << fileText(log);
        EXPECT_NE(fileText(log).find("--set-credential  stores"), std::string::npos);
    }
}

// Without a graphical session Kestro says which it lacks and ends 1: no abort, no core, no advice
// to reinstall, and no lock or other file left in its folders.
TEST_F(FirstRun, WithoutAGraphicalSessionItSaysWhichItLacks) {
    const std::string dead = deadDisplay();
    if (dead.empty()) GTEST_SKIP() << "every X display number from :97 to :199 is taken";
    auto noVariable = environment();
    auto goneServer = environment();
    goneServer["DISPLAY"] = dead;
    auto goneCompositor = environment();
    goneCompositor["WAYLAND_DISPLAY"] = "wayland-kestro-gone";
    auto xcbAsked = goneServer;
    xcbAsked["QT_QPA_PLATFORM"] = "xcb";
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases{
        {noVariable, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {goneServer, "the X display \"" + dead + "\" (DISPLAY) could not be reached"},
        {xcbAsked, "the X display \"" + dead + "\" (DISPLAY) could not be reached"},
        {goneCompositor, "the Wayland display \"wayland-kestro-gone\" (WAYLAND_DISPLAY) could not be reached"},
    };
    for (const auto& [setting, words] : cases) {
        SCOPED_TRACE(words);
        fs::remove(log);
        auto status = run({KESTRO_APP_PATH}, setting);
        ASSERT_TRUE(status.has_value()) << fileText(log);
        EXPECT_EQ(e2e::howItEnded(status), "exit code 1") << fileText(log);
        EXPECT_FALSE(WCOREDUMP(*status));
        const auto said = fileText(log);
        EXPECT_NE(said.find("kestro: Kestro needs a graphical session"), std::string::npos) << said;
        EXPECT_NE(said.find(words), std::string::npos) << said;
        EXPECT_EQ(said.find("einstall"), std::string::npos) << said;
        EXPECT_TRUE(fs::is_empty(root / "runtime")) << "left in the runtime folder";
        EXPECT_TRUE(fs::is_empty(root / "config")) << "left in the configuration folder";
    }

    // A platform asked for by name that needs no display still starts: here up to the check of
    // the arguments, made once the toolkit is up.
    auto offscreen = environment();
    offscreen["QT_QPA_PLATFORM"] = "offscreen";
    fs::remove(log);
    EXPECT_EQ(e2e::howItEnded(run({KESTRO_APP_PATH, "--no-such-option"}, offscreen)), "exit code 2") << fileText(log);
    EXPECT_NE(fileText(log).find("unknown argument --no-such-option"), std::string::npos) << fileText(log);

    // One the toolkit cannot load is its to find: it ends in the same words, not with an abort.
    auto unknown = goneServer;
    unknown["QT_QPA_PLATFORM"] = "kestro-no-such-platform";
    fs::remove(log);
    auto status = run({KESTRO_APP_PATH}, unknown);
    EXPECT_EQ(e2e::howItEnded(status), "exit code 1") << fileText(log);
    EXPECT_NE(fileText(log).find("kestro: Kestro needs a graphical session"), std::string::npos) << fileText(log);
    EXPECT_EQ(fileText(log).find("einstall"), std::string::npos) << fileText(log);
}

}  // namespace
