#include "platform/terminal/hidden_line.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace platform {

namespace {

// What the signal handlers need, set before they are armed. One line is read at a time, on the
// main thread, before anything else runs.
int terminalFd = -1;
termios shownSettings{};
termios hiddenSettings{};
const char* promptText = "";
std::size_t promptLength = 0;
volatile sig_atomic_t hiding = 0;

// Signals that end the process by default (SIGPIPE: standard error closed under it), and the one
// that stops it.
constexpr int endingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction previousActions[std::size(endingSignals)];
bool armed[std::size(endingSignals)] = {};
struct sigaction previousStop;
bool stopArmed = false;

void writeError(const char* text, std::size_t length) {
    while (length > 0) {
        auto written = ::write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void raiseByDefault(int signal) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signal, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
}

// Async-signal-safe only from here to the end of the handlers.
extern "C" void onEndingSignal(int signal) {
    if (hiding) {
        hiding = 0;
        ::tcsetattr(terminalFd, TCSAFLUSH, &shownSettings);
        // The cursor stands after the prompt: the shell's next line starts on a line of its own.
        writeError("\n", 1);
    }
    // The process ends as the signal would have ended it.
    raiseByDefault(signal);
}

void armStop();

extern "C" void onStop(int) {
    const int savedErrno = errno;
    if (hiding) ::tcsetattr(terminalFd, TCSANOW, &shownSettings);
    raiseByDefault(SIGTSTP);
    // Going on (in the foreground, or stopped again by the terminal until it is).
    armStop();
    if (hiding) {
        ::tcsetattr(terminalFd, TCSAFLUSH, &hiddenSettings);
        writeError("\n", 1);
        writeError(promptText, promptLength);
    }
    errno = savedErrno;
}

void armStop() {
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTSTP, &action, nullptr);
}

// Handlers for the signals the process does not ignore; an ignored one (SIGHUP under nohup)
// stays ignored.
void arm() {
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
        struct sigaction action {};
        action.sa_handler = onEndingSignal;
        sigemptyset(&action.sa_mask);
        for (int other : endingSignals) sigaddset(&action.sa_mask, other);
        armed[i] = ::sigaction(endingSignals[i], nullptr, &previousActions[i]) == 0 &&
                   previousActions[i].sa_handler != SIG_IGN &&
                   ::sigaction(endingSignals[i], &action, nullptr) == 0;
    }
    stopArmed = ::sigaction(SIGTSTP, nullptr, &previousStop) == 0 && previousStop.sa_handler != SIG_IGN;
    if (stopArmed) armStop();
}

void disarm() {
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
        if (armed[i]) ::sigaction(endingSignals[i], &previousActions[i], nullptr);
        armed[i] = false;
    }
    if (stopArmed) ::sigaction(SIGTSTP, &previousStop, nullptr);
    stopArmed = false;
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

HiddenLine readHiddenLine(int fd, std::string_view prompt, std::size_t limit) {
    HiddenLine line;
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        line.problem = std::string("cannot read the terminal's settings: ") + std::strerror(errno);
        return line;
    }
    // The prompt outlives the handlers that may write it again.
    static std::string shownPrompt;
    shownPrompt.assign(prompt);
    terminalFd = fd;
    shownSettings = settings;
    hiddenSettings = settings;
    hiddenSettings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Lines as the user knows them (Enter ends one, Control-D on an empty one ends the input),
    // and Control-C that interrupts, whatever mode the terminal was left in.
    hiddenSettings.c_lflag |= ICANON | ISIG;
    promptText = shownPrompt.c_str();
    promptLength = shownPrompt.size();

    arm();
    hiding = 1;
    if (::tcsetattr(fd, TCSAFLUSH, &hiddenSettings) != 0) {
        hiding = 0;
        disarm();
        line.problem = std::string("cannot switch the terminal's echo off: ") + std::strerror(errno);
        return line;
    }
    writeError(shownPrompt.data(), shownPrompt.size());

    bool overflow = false;
    for (;;) {
        char c = 0;
        auto got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            line.problem = std::string("cannot read the terminal: ") + std::strerror(errno);
            line.ending = HiddenLine::Ending::failed;
            break;
        }
        if (got == 0) {
            line.ending = HiddenLine::Ending::endOfInput;
            break;
        }
        if (c == '\n') {
            line.ending = HiddenLine::Ending::enter;
            break;
        }
        // Past the limit the line is still read to its end, so that none of it is left for the shell.
        if (line.text.size() < limit) {
            line.text.push_back(c);
        } else {
            overflow = true;
        }
    }

    hiding = 0;
    ::tcsetattr(fd, TCSAFLUSH, &shownSettings);
    disarm();
    writeError("\n", 1);
    if (overflow && line.ending != HiddenLine::Ending::failed) {
        line.ending = HiddenLine::Ending::tooLong;
        line.text.clear();
    }
    return line;
}

}  // namespace platform
