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
struct sigaction previousContinue;
bool continueArmed = false;
// Stopped by Control-Z with the terminal's settings put back; hidden again on going on.
volatile sig_atomic_t stopped = 0;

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

// Whether the terminal's settings are this process's to put back: it is in the terminal's
// foreground, or the terminal is not its controlling one. A prompt stopped with Control-Z put them
// back as it stopped; killed in the background (`kill %1`), it finds the terminal its shell's.
bool ownsTerminal() {
    const pid_t foreground = ::tcgetpgrp(terminalFd);
    return foreground < 0 || foreground == ::getpgrp();
}

// Async-signal-safe only from here to the end of the handlers.
extern "C" void onEndingSignal(int signal) {
    // SIGTSTP and SIGTTOU are held back while this runs (see arm()): nothing stops the process
    // between here and its end.
    if (hiding && ownsTerminal()) {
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
    if (hiding) {
        ::tcsetattr(terminalFd, TCSANOW, &shownSettings);
        stopped = 1;
    }
    raiseByDefault(SIGTSTP);
    armStop();
    errno = savedErrno;
}

// Going on after Control-Z: the input is hidden again once the prompt has the terminal. Continued
// in the background (`bg`, or the SIGCONT of `kill %1`), it leaves the terminal to the shell: its
// read stops it there until `fg`, whose SIGCONT hides the input then.
extern "C" void onContinue(int) {
    const int savedErrno = errno;
    if (stopped && hiding && ownsTerminal()) {
        stopped = 0;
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
        sigaddset(&action.sa_mask, SIGTSTP);
        sigaddset(&action.sa_mask, SIGTTOU);
        armed[i] = ::sigaction(endingSignals[i], nullptr, &previousActions[i]) == 0 &&
                   previousActions[i].sa_handler != SIG_IGN &&
                   ::sigaction(endingSignals[i], &action, nullptr) == 0;
    }
    stopArmed = ::sigaction(SIGTSTP, nullptr, &previousStop) == 0 && previousStop.sa_handler != SIG_IGN;
    if (stopArmed) armStop();
    struct sigaction goOn {};
    goOn.sa_handler = onContinue;
    sigemptyset(&goOn.sa_mask);
    sigaddset(&goOn.sa_mask, SIGTSTP);
    continueArmed = ::sigaction(SIGCONT, &goOn, &previousContinue) == 0;
}

void disarm() {
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
        if (armed[i]) ::sigaction(endingSignals[i], &previousActions[i], nullptr);
        armed[i] = false;
    }
    if (stopArmed) ::sigaction(SIGTSTP, &previousStop, nullptr);
    stopArmed = false;
    if (continueArmed) ::sigaction(SIGCONT, &previousContinue, nullptr);
    continueArmed = false;
    stopped = 0;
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
    // and Control-C that interrupts, whatever mode the terminal was left in: on one left raw,
    // Enter's carriage return would not end the line.
    hiddenSettings.c_lflag |= ICANON | ISIG;
    hiddenSettings.c_iflag |= ICRNL;
    hiddenSettings.c_iflag &= ~static_cast<tcflag_t>(IGNCR | INLCR);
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

    // The settings are back before `hiding` is cleared, so that a signal in between finds them
    // to put back; Control-Z in between would hide the input again as the process goes on.
    sigset_t stop;
    sigset_t previousMask;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_BLOCK, &stop, &previousMask);
    ::tcsetattr(fd, TCSAFLUSH, &shownSettings);
    hiding = 0;
    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    disarm();
    writeError("\n", 1);
    if (overflow && line.ending != HiddenLine::Ending::failed) {
        line.ending = HiddenLine::Ending::tooLong;
        line.text.clear();
    }
    return line;
}

}  // namespace platform
