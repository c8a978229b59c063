/*
 * Starts programs for the end-to-end tests through env(1) in a forked child, with standard input,
 * output and error wired either to a pipe and a log file or to a pseudo-terminal. ChildProcess
 * keeps the wait status in status_ once waitForExit reaps the child, so signal, terminate and the
 * destructor leave an ended child alone. Before it ends a running child, noteWhatItStarted records
 * the child's descendants and whatever alsoEnding names, and the destructor then waits for those
 * to go. PseudoTerminal reads its non-blocking master side and gathers all output in shown_. Free
 * helpers build the app's session environment and a private dbus-daemon command.
 */
#include "e2e-app/child_process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process_tree.hpp"
#include "support/test_runtime.hpp"

namespace e2e {

ChildProcess::ChildProcess(const std::vector<std::string>& command,
                           const std::map<std::string, std::string>& environment,
                           const std::filesystem::path& log, const std::string& input) {
    // Both descriptors are close-on-exec so other children never inherit them; the child still
    // gets them, because the copies dup2 makes are not close-on-exec.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int pipeFds[2] = {-1, -1};
    if (logFd < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        // errno is saved first because close could overwrite it.
        const int error = errno;
        if (logFd >= 0) ::close(logFd);
        throw std::runtime_error("cannot set up " + command.front() + ": " + std::strerror(error));
    }
    try {
        start(command, environment, pipeFds[0], logFd, -1);
    } catch (...) {
        for (int fd : {logFd, pipeFds[0], pipeFds[1]}) ::close(fd);
        throw;
    }
    ::close(logFd);
    ::close(pipeFds[0]);
    // The child holds its own read end, so writing here still reaches it; closing the write end
    // next gives it end of file once the input is read.
    if (!input.empty()) {
        auto written = ::write(pipeFds[1], input.data(), input.size());
        (void)written;
    }
    ::close(pipeFds[1]);
}

ChildProcess::ChildProcess(const std::vector<std::string>& command,
                           const std::map<std::string, std::string>& environment, PseudoTerminal& terminal) {
    // One replica descriptor serves as input, output and controlling terminal; a terminal of -1 or
    // more makes start call setsid and TIOCSCTTY.
    start(command, environment, terminal.programSide(), terminal.programSide(), terminal.programSide());
}

void ChildProcess::start(const std::vector<std::string>& command,
                         const std::map<std::string, std::string>& environment, int input, int output,
                         int terminal) {
    // env(1) sets the environment and finds the program on PATH.
    std::vector<std::string> arguments{"/usr/bin/env"};
    // For environment {"HOME":"/r/home"} and command {"kestro"}, argv becomes "/usr/bin/env",
    // "HOME=/r/home", "kestro"; the map's order puts the names in sorted order.
    for (const auto& [name, value] : environment) arguments.push_back(name + "=" + value);
    arguments.insert(arguments.end(), command.begin(), command.end());
    std::vector<char*> argv;
    // argv points into `arguments`, built before the fork so the child needs no allocation before
    // execv.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Taken before the fork: if the parent dies before prctl runs, no death signal will come, so
    // the child checks its parent and exits.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (terminal >= 0 && (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0)) ::_exit(127);
        ::dup2(input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // fork failed and pid_ is -1; the constructor throws, so the destructor never signals it.
    if (pid_ < 0) throw std::runtime_error("cannot start " + command.front() + ": " + std::strerror(errno));
}

PseudoTerminal::PseudoTerminal() {
    if (::openpty(&master_, &replica_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    // openpty leaves the descriptors inheritable. The master is made non-blocking so shown()
    // returns when no output is waiting instead of blocking.
    for (int fd : {master_, replica_}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
    ::close(master_);
    ::close(replica_);
}

void PseudoTerminal::type(const std::string& keys) {
    auto written = ::write(master_, keys.data(), keys.size());
    (void)written;
}

std::string PseudoTerminal::shown() {
    char buffer[4096];
    for (;;) {
        auto got = ::read(master_, buffer, sizeof buffer);
        // Stops on end of file, an error, or EAGAIN when nothing more is waiting.
        if (got <= 0) break;
        shown_.append(buffer, static_cast<std::size_t>(got));
    }
    return shown_;
}

bool PseudoTerminal::shows(const std::string& text, std::chrono::milliseconds limit) {
    // Each poll gathers new output into shown_ first, so text split across two reads still
    // matches.
    return support::eventually([&] { return shown().find(text) != std::string::npos; }, limit);
}

termios PseudoTerminal::settings() const {
    // Read from the replica, which this object keeps open, so the settings can still be read after
    // the program has ended.
    termios settings{};
    if (::tcgetattr(replica_, &settings) != 0)
        throw std::runtime_error(std::string("cannot read the terminal's settings: ") + std::strerror(errno));
    return settings;
}

bool sameSettings(const termios& a, const termios& b) {
    // Other termios members, such as c_line and the line speeds, are not compared.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        // Descendants are noted before SIGTERM: once the child has died they are re-parented, and
        // descendantsOf(pid_) would no longer find them.
        noteWhatItStarted();
        ::kill(pid_, SIGTERM);
        // The child gets 5 s to end on SIGTERM; after that it is killed and reaped with a blocking
        // wait.
        if (!waitForExit(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // What it started goes down once it has gone (a bus's services when the bus goes): the test's
    // folder is removed next, and a service still ending would write into it or hold its mount.
    support::waitForEnd(startedByIt_, std::chrono::seconds(5));
}

void ChildProcess::noteWhatItStarted() {
    auto found = support::descendantsOf(pid_);
    if (others_) {
        for (const auto& process : others_()) found.push_back(process);
    }
    for (const auto& process : found) {
        // terminate can be called more than once, so a process already in startedByIt_ is not
        // added again.
        if (std::find(startedByIt_.begin(), startedByIt_.end(), process) == startedByIt_.end())
            startedByIt_.push_back(process);
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    support::eventually(
        [&] {
            int status = 0;
            // The child is reaped only once. A second waitpid on the same pid would fail, or could
            // reach another process that has taken the pid.
            if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            return status_.has_value();
        },
        limit);
    return status_;
}

void ChildProcess::signal(int signal) {
    // Skipped once the child is reaped, so a signal never reaches another process that took its
    // pid.
    if (!status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds limit) {
    if (!status_) noteWhatItStarted();
    signal(SIGTERM);
    return waitForExit(limit);
}

std::string howItEnded(const std::optional<int>& status) {
    if (!status) return "still running";
    // sigabbrev_np gives the name without "SIG": a SIGKILL status gives "killed by signal KILL",
    // and exit(66) gives "exit code 66".
    if (WIFSIGNALED(*status)) return std::string("killed by signal ") + ::sigabbrev_np(WTERMSIG(*status));
    return "exit code " + std::to_string(WEXITSTATUS(*status));
}

bool ChildProcess::succeeds(std::chrono::milliseconds limit) {
    auto status = waitForExit(limit);
    // A child killed by a signal, or one still running after `limit`, does not count as
    // succeeding.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool onPath(const std::string& program) {
    // Runs through the shell; `command -v` exits with 0 only when it finds the program.
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::map<std::string, std::string> appSessionEnvironment(const std::filesystem::path& root,
                                                         const std::string& busAddress,
                                                         const std::string& backendUrl) {
    return {{"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"HOME", (root / "home").string()},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress},
            {"QT_QPA_PLATFORM", "xcb"},
            {"KESTRO_BACKEND_URL", backendUrl},
            {"KESTRO_UPDATE_FEED_URL", ""},
            {"KESTRO_TRAY_GRACE_MS", "1000"}};
}

std::vector<std::string> privateSessionBusCommand(const std::filesystem::path& socket) {
    // A socket at /r/bus gets its configuration at /r/bus.conf.
    const auto configuration = socket.parent_path() / (socket.filename().string() + ".conf");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before dbus-daemon reads it.
    std::ofstream(configuration) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>session</type><listen>unix:path="
                                 << socket.string()
                                 << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                    "<allow own=\"*\"/></policy></busconfig>\n";
    // --nofork keeps the daemon in the forked child itself, so this ChildProcess's pid is the bus
    // and ending it ends the bus.
    return {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + configuration.string()};
}

}  // namespace e2e
