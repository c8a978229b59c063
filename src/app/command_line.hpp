#pragma once
// What `kestro` does before its tray starts: the commands that need no display, and the check
// that a display is there for the tray.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "platform/desktop/graphical_session.hpp"

namespace platform {
class UserDefaults;
}

namespace kestro {

inline constexpr std::string_view usageLine = "usage: kestro [--set-credential | --version | --help]";

// The longest credential read at a terminal, in bytes: below the 4095 a terminal keeps of one line,
// so that a longer one, which the terminal would cut short without a word, is refused instead.
inline constexpr std::size_t typedCredentialLimit = 4000;

// `kestro --set-credential`. From a terminal (`input` is one): asks for the key on standard error
// and reads one line with the echo off, stored at Enter. From a pipe or a file: the whole stream
// `in`, a trailing line break dropped. Says on `err` what came of it; returns the exit status.
int setCredentialCommand(platform::UserDefaults& defaults, int input, std::istream& in, std::ostream& err);

// Where an argument is neither one of the toolkit's options nor Kestro's own, says so on `err` with
// the usage, and returns the exit status 2; none when every one is known.
std::optional<int> refuseUnknownArgument(int argc, const char* const* argv, std::ostream& err);

// Runs what needs no display (--set-credential, --version, --help) and returns its exit status;
// for the tray, returns 2 for an unknown argument and 1 once it has said why when no graphical
// session can be reached, both said before the display is waited for, and none when the tray may
// start, with the X display it reached in `display` until the toolkit has connected.
std::optional<int> runBeforeTray(int argc, char** argv, std::string_view version, platform::HeldDisplay& display);

}  // namespace kestro
