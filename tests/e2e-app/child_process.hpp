#pragma once
// A program started by a test, its output kept in a file; ended (SIGTERM, then SIGKILL) and reaped
// when the object goes, and killed if the test process dies. The programs it started in turn, and
// those named by alsoEnding, are waited for then as well (ended after 5 s), so that none outlives
// the test's folder.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process_tree.hpp"

namespace e2e {

// A pseudo-terminal for a program a test starts, as a user's terminal window: the program reads
// what the test types, and what the program writes is what the terminal shows.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Types `keys` as a user would: Enter is "\r", Control-C "\x03", Control-D "\x04".
    void type(const std::string& keys);
    // All the terminal has shown so far: what the program wrote, and what the terminal echoed.
    std::string shown();
    // Whether it shows `text` within `limit`.
    bool shows(const std::string& text, std::chrono::milliseconds limit);
    // The terminal's settings as they stand (as the program left them, once it has ended).
    termios settings() const;
    // The program's end of it.
    int programSide() const { return replica_; }

private:
    int master_ = -1;
    int replica_ = -1;
    std::string shown_;
};

// Whether two terminal settings are the same in every flag and control character.
bool sameSettings(const termios& a, const termios& b);

class ChildProcess {
public:
    // Runs `command` (looked up on PATH) with `environment` added to the test's own. Standard
    // input reads `input`, then end of file; standard output and error go to `log`.
    ChildProcess(const std::vector<std::string>& command,
                 const std::map<std::string, std::string>& environment, const std::filesystem::path& log,
                 const std::string& input = {});
    // The same with `terminal` as its controlling terminal and its standard input, output and error,
    // in a session of its own, as a shell in a terminal window starts it.
    ChildProcess(const std::vector<std::string>& command,
                 const std::map<std::string, std::string>& environment, PseudoTerminal& terminal);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The wait status once it has ended, waiting at most `limit`; none while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    // Whether it ended with exit code 0 within `limit`.
    bool succeeds(std::chrono::milliseconds limit);
    // Sends it `signal` (SIGTERM, say) while it runs.
    void signal(int signal);
    // Sends it SIGTERM unless it has ended, then waits for it as waitForExit does.
    std::optional<int> terminate(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }
    // More processes to end with it, named when it is ended: a bus's clients, the services it
    // activated among them (support::busClients).
    void alsoEnding(std::function<std::vector<support::ProcessId>()> others) { others_ = std::move(others); }

private:
    // Forks and runs `command` through env(1); `input`, `output` and `terminal` (-1: none) are
    // the child's.
    void start(const std::vector<std::string>& command, const std::map<std::string, std::string>& environment,
               int input, int output, int terminal);
    // Notes the processes it started, while they are still known as its descendants.
    void noteWhatItStarted();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::vector<support::ProcessId> startedByIt_;
    std::function<std::vector<support::ProcessId>()> others_;
};

// How a process with that wait status ended: "exit code N", "killed by signal NAME", or "still
// running". The sanitizers end a process whose run they reported on with exit code 66
// (ThreadSanitizer) or 1 (the others).
std::string howItEnded(const std::optional<int>& status);

// The file's whole text ("" when it cannot be read).
std::string fileText(const std::filesystem::path& path);
// Whether `program` is found on PATH.
bool onPath(const std::string& program);

// The environment of the app in a session of its own: configuration, state, home and runtime
// folders under `root`, the session bus at `busAddress`, the backend at `backendUrl`, the X
// display, no update feed, and a grace period of 1 s for a tray to come before the app says there
// is none (a case about that period sets KESTRO_TRAY_GRACE_MS itself; "" is the app's own).
std::map<std::string, std::string> appSessionEnvironment(const std::filesystem::path& root,
                                                         const std::string& busAddress,
                                                         const std::string& backendUrl);

// The command of a session bus at `socket` whose configuration, written beside it, offers no
// activatable services: a program the app calls (a notification daemon the machine has installed)
// is never started behind the test's back, on its display and outliving it; a case starts what it
// needs itself.
std::vector<std::string> privateSessionBusCommand(const std::filesystem::path& socket);

}  // namespace e2e
