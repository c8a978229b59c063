// The first contacts with `kestro` at a terminal: the API key typed or pasted at the prompt of
// `kestro --set-credential`, `kestro --help`, `kestro` where no graphical session can be reached,
// and an argument mistyped. The real binary, on a real pseudo-terminal where a user's terminal would be.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/backend_config.hpp"
#include "e2e-app/child_process.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "support/backend_environment.hpp"
#include "support/loopback_port.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::fileText;

constexpr const char* prompt = "Paste your Kestro API key and press Enter:";
const std::vector<std::string> setCredential{KESTRO_APP_PATH, "--set-credential"};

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

    // `kestro --set-credential` (or `command` that runs it) on a terminal of its own, left raw as
    // `stty raw` leaves it when `leftRaw`, once it asks for the key.
    e2e::ChildProcess& askAtTerminal(bool leftRaw = false,
                                     const std::vector<std::string>& command = setCredential) {
        store.reset();
        terminal.emplace();
        if (leftRaw) {
            termios raw = terminal->settings();
            ::cfmakeraw(&raw);
            raw.c_lflag |= ECHO;
            ::tcsetattr(terminal->programSide(), TCSANOW, &raw);
        }
        before = terminal->settings();
        store.emplace(command, environment(), *terminal);
        EXPECT_TRUE(terminal->shows(prompt, 30s)) << terminal->shown();
        return *store;
    }

    // Runs `arguments` with `environment` to its end, `input` on its standard input; its output is
    // in `log`.
    std::optional<int> run(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const std::string& input = {}) {
        e2e::ChildProcess kestro(arguments, environment, log, input);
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

// On a terminal a full-screen program left raw (or `stty raw`), Enter, a carriage return there,
// still ends the line. A prompt stopped with Control-Z and brought back with `fg` hides the input
// again; one killed from the shell (`kill %1`: SIGTERM, then SIGCONT) ends, where it used to stop
// again as it set the terminal from the background. Each leaves the terminal as it was.
TEST_F(FirstRun, OnATerminalLeftRawEnterEndsTheLineAndAStoppedPromptEndsWhenKilled) {
    auto& kestro = askAtTerminal(/*leftRaw=*/true);
    EXPECT_EQ(terminal->settings().c_lflag & ECHO, 0u) << "the terminal shows what is typed";
    terminal->type("sk-raw-51c2\r");
    EXPECT_EQ(e2e::howItEnded(kestro.waitForExit(30s)), "exit code 0") << terminal->shown();
    EXPECT_EQ(stored(), "sk-raw-51c2");
    EXPECT_TRUE(e2e::sameSettings(terminal->settings(), before));

#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer a signal's handler runs only once the thread next calls into the
    // runtime: the SIGCONT of `fg` and the SIGTERM of `kill %1` wait behind the read the prompt is
    // stopped in, so neither is seen as the terminal sees it.
    GTEST_SKIP() << "a prompt stopped with Control-Z, then brought back or killed from the shell, is held only in "
                    "builds without ThreadSanitizer, which holds a signal's handler back until the thread's next "
                    "call into it";
#endif
    // Stopped with Control-Z and brought back with `fg`, it asks again with the input hidden.
    auto& resumed = askAtTerminal(/*leftRaw=*/true, {"bash", "-c", "set -m; \"$0\" --set-credential; fg %1 >/dev/null",
                                                     KESTRO_APP_PATH});
    terminal->type("\x1a");
    auto asked = [&] {
        const auto text = terminal->shown();
        const auto first = text.find(prompt);
        return first != std::string::npos && text.find(prompt, first + 1) != std::string::npos;
    };
    ASSERT_TRUE(support::eventually(asked, 10s)) << terminal->shown();
    EXPECT_EQ(terminal->settings().c_lflag & ECHO, 0u) << "the terminal shows what is typed after fg";
    terminal->type("sk-fg-9d40\r");
    EXPECT_EQ(e2e::howItEnded(resumed.waitForExit(30s)), "exit code 0") << terminal->shown();
    EXPECT_EQ(terminal->shown().find("sk-fg"), std::string::npos) << terminal->shown();
    EXPECT_EQ(stored(), "sk-fg-9d40");
    EXPECT_TRUE(e2e::sameSettings(terminal->settings(), before));

    const std::string shell =
        "set -m; \"$0\" --set-credential; kill %1; "
        "while jobs %1 >/dev/null 2>&1; do sleep 0.1; done; echo the prompt has ended";
    auto& bash = askAtTerminal(/*leftRaw=*/true, {"bash", "-c", shell, KESTRO_APP_PATH});
    terminal->type("sk-half\x1a");
    EXPECT_TRUE(terminal->shows("the prompt has ended", 10s)) << terminal->shown();
    EXPECT_EQ(e2e::howItEnded(bash.waitForExit(30s)), "exit code 0") << terminal->shown();
    EXPECT_TRUE(e2e::sameSettings(terminal->settings(), before)) << "the terminal was left changed";
    EXPECT_EQ(stored(), "sk-fg-9d40");
}

// A key that does not reach the settings file is said not to be stored, with the file and why, and
// the status is 1; the file stays as it was. A file the user may not read is another user's left by
// `sudo` (root reads it, so that case needs an ordinary user); a file size limit fails the write as
// a full disk does.
TEST_F(FirstRun, AKeyThatCannotBeStoredIsSaidNotStoredAndTheFileStaysAsItWas) {
    const fs::path file = root / "config" / "kestro" / "defaults.json";
    // Larger than the file size limit below, which leaves room for what is said in the log.
    const std::string old =
        R"({"Kestro_BackendCredential":"sk-old","padding":")" + std::string(2048, 'p') + "\"}";
    auto writeOld = [&] { std::ofstream(file) << old; };
    const std::vector<std::string> fullDisk{
        "sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" --set-credential", KESTRO_APP_PATH};
    struct Case {
        std::string name;
        std::function<void()> breakIt;
        std::string reason;
        bool needsUnprivileged = false;
        std::vector<std::string> command = setCredential;
    };
    const std::vector<Case> cases{
        {"a folder in the file's place", [&] { fs::create_directories(file); }, "not a regular file"},
        {"a file it may not read",
         [&] {
             writeOld();
             fs::permissions(file, fs::perms::none);
         },
         "Permission denied", true},
        {"a full disk", writeOld, "File too large", false, fullDisk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && ::geteuid() == 0) {
            std::cout << "skipped \"" << c.name << "\": root reads every file\n";
            continue;
        }
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        c.breakIt();
        fs::remove(log);
        EXPECT_EQ(e2e::howItEnded(run(c.command, environment(), "sk-new\n")), "exit code 1") << fileText(log);
        const std::string said = fileText(log);
        EXPECT_NE(said.find("kestro: The credential was not stored: "), std::string::npos) << said;
        EXPECT_NE(said.find(file.string()), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;

        const std::vector<fs::path> beside(fs::directory_iterator(file.parent_path()),
                                           fs::directory_iterator());
        EXPECT_EQ(beside, std::vector<fs::path>{file}) << "a temporary file was left";
        if (fs::is_directory(file)) {
            EXPECT_TRUE(fs::is_empty(file));
        } else {
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(fileText(file), old);
        }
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

// A server that refuses Kestro (its cookie missing, as under sudo, or a wrong XAUTHORITY): one line
// in Kestro's words with the server's reason, which libxcb does not repeat, and the end.
TEST_F(FirstRun, AnXServerThatRefusesIsToldOfOnceWithItsReason) {
    if (!e2e::onPath("Xvfb") || !e2e::onPath("xauth"))
        GTEST_SKIP() << "Xvfb or xauth is not installed (scripts/install-deps.sh installs them)";
    // The server takes every cookie of its file, whichever display it is written for.
    const auto cookies = root / "cookies";
    ASSERT_TRUE(e2e::ChildProcess({"xauth", "-q", "-f", cookies.string(), "add", ":0", ".",
                                   "6b657374726f2d746573742d636f6f6b"},
                                  {}, log)
                    .succeeds(30s))
        << fileText(log);
    // It writes its display's number on a line of its own once it takes connections.
    const auto said = root / "xvfb.log";
    e2e::ChildProcess server({"Xvfb", "-displayfd", "1", "-auth", cookies.string(), "-nolisten", "tcp",
                              "-screen", "0", "64x64x24"},
                             {}, said);
    std::string display;
    for (int wait = 0; wait < 100 && display.empty(); ++wait) {
        std::this_thread::sleep_for(100ms);
        std::istringstream lines(fileText(said));
        for (std::string line; display.empty() && std::getline(lines, line) && !lines.eof();) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                display = ":" + line;
        }
    }
    ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << fileText(said);

    auto refused = environment();
    refused["DISPLAY"] = display;
    refused["XAUTHORITY"] = (root / "no-cookies").string();
    fs::remove(log);
    EXPECT_EQ(e2e::howItEnded(run({KESTRO_APP_PATH}, refused)), "exit code 1") << fileText(log);
    EXPECT_EQ(
        fileText(log),
        "kestro: Kestro needs a graphical session (X11 or Wayland), and the X server of the display \"" +
            display +
            "\" (DISPLAY) refused the connection: Authorization required, but no authorization "
            "protocol specified.\n");
}

// A display on another host is waited for about 2 s, once: here a port of 127.0.0.1 whose queue of
// connections is full, so that its host drops each new one unanswered, as a host that is off or
// behind a firewall does. Waiting as the system does would take two minutes.
TEST_F(FirstRun, ANetworkDisplayThatNeverAnswersIsGivenUpWithinSeconds) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int number = support::bindLoopbackPort(listener, 6100, 6199) - 6000;
    ASSERT_GT(number, 0) << "no free port from 6100 to 6199";
    ASSERT_EQ(::listen(listener, 0), 0);
    sockaddr_in address{};
    socklen_t addressSize = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &addressSize), 0);
    // Connections never taken fill the queue; the first that is not answered at once shows it full.
    std::vector<int> waiting;
    for (bool full = false; !full && waiting.size() < 16;) {
        waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(waiting.back(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        pollfd connected{waiting.back(), POLLOUT, 0};
        full = ::poll(&connected, 1, 500) == 0;
    }

    auto silent = environment();
    silent["DISPLAY"] = "127.0.0.1:" + std::to_string(number);
    fs::remove(log);
    e2e::ChildProcess kestro({KESTRO_APP_PATH}, silent, log);
    EXPECT_EQ(e2e::howItEnded(kestro.waitForExit(15s)), "exit code 1") << fileText(log);
    EXPECT_NE(fileText(log).find("the X display \"" + silent["DISPLAY"] +
                                 "\" (DISPLAY) could not be reached: 127.0.0.1 "
                                 "did not answer on port " +
                                 std::to_string(6000 + number) + " within 2 s."),
              std::string::npos)
        << fileText(log);
    for (int fd : waiting) ::close(fd);
    ::close(listener);
}

// An unknown argument is refused before the display is looked for, with or without one. The
// toolkit's options, with their values, and --launched-at-login are passed over.
TEST_F(FirstRun, AnUnknownArgumentIsRefusedWithOrWithoutADisplay) {
    const std::string refusal =
        "kestro: unknown argument --verison\nusage: kestro [--set-credential | --version | --help]\n";
    auto withDisplay = environment();
    const char* display = std::getenv("DISPLAY");
    withDisplay["DISPLAY"] = display ? display : "";
    withDisplay["QT_QPA_PLATFORM"] = "xcb";
    for (const auto& [name, setting] : std::map<std::string, std::map<std::string, std::string>>{
             {"no display", environment()}, {"the test's display", withDisplay}}) {
        SCOPED_TRACE(name);
        fs::remove(log);
        EXPECT_EQ(e2e::howItEnded(run({KESTRO_APP_PATH, "--verison"}, setting)), "exit code 2")
            << fileText(log);
        EXPECT_EQ(fileText(log), refusal);
        fs::remove(log);
        EXPECT_EQ(e2e::howItEnded(run({KESTRO_APP_PATH, "-platform", "offscreen", "--style", "fusion",
                                       "-display", ":0", "-reverse", "-stylesheet=none.qss",
                                       "--launched-at-login", "--verison"},
                                      setting)),
                  "exit code 2")
            << fileText(log);
        EXPECT_EQ(fileText(log), refusal);
    }
}

}  // namespace
