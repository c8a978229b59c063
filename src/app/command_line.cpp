/*
 * Decides what `kestro` does before its tray exists. runBeforeTray runs a single-argument command,
 * or else checks the arguments and the graphical session, returning a status when the process
 * should end and none when the tray may start. setCredentialCommand reads the key either as a
 * hidden line from a terminal or as the whole piped stream. It hands the text to storeCredential
 * and turns every exception into one line on `err` and status 1.
 */
#include "app/command_line.hpp"

#include <unistd.h>

#include <iostream>
#include <string>

#include "app/backend_config.hpp"
#include "app/tray_arguments.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/terminal/hidden_line.hpp"

namespace kestro {

namespace {

constexpr std::string_view prompt = "Paste your Kestro API key and press Enter: ";

void printHelp(std::ostream& out) {
    out << usageLine << "\n\n"
        << "  kestro                   starts Kestro in the system tray (needs a graphical session)\n"
        << "  kestro --set-credential  stores your Kestro API key: pasted at the prompt (not shown), or\n"
        << "                           piped in (printf '%s' \"$KEY\" | kestro --set-credential)\n"
        << "  kestro --version         prints the version\n"
        << "  kestro --help            prints this help\n";
}

}  // namespace

// It returns 0 after "credential stored" and 1 after any exception's message.
int setCredentialCommand(platform::UserDefaults& defaults, int input, std::istream& in, std::ostream& err) {
    try {
        if (platform::isTerminal(input)) {
            // The read is capped at typedCredentialLimit bytes and reports too-long input as its
            // own ending rather than cutting it.
            auto line = platform::readHiddenLine(input, prompt, typedCredentialLimit);
            switch (line.ending) {
                case platform::HiddenLine::Ending::failed: throw CredentialError(line.problem);
                case platform::HiddenLine::Ending::tooLong:
                    throw CredentialError("The credential is too long to be pasted at a terminal (at most " +
                                          std::to_string(typedCredentialLimit) +
                                          " bytes): pipe it in (printf '%s' \"$KEY\" | kestro --set-credential).");
                case platform::HiddenLine::Ending::enter:
                // End of input at the terminal stores what was typed so far; empty text is then
                // refused by storeCredential.
                case platform::HiddenLine::Ending::endOfInput: storeCredential(line.text, defaults); break;
            }
        } else {
            // A pipe or file is read whole, with no length cap.
            storeCredentialFromStream(in, defaults);
        }
    } catch (const std::exception& error) {
        err << "kestro: " << error.what() << '\n';
        return 1;
    }
    err << "kestro: credential stored\n";
    return 0;
}

std::optional<int> refuseUnknownArgument(int argc, const char* const* argv, std::ostream& err) {
    auto unknown = unknownTrayArgument(argc, argv);
    if (!unknown) return std::nullopt;
    err << "kestro: unknown argument " << *unknown << '\n' << usageLine << '\n';
    return 2;
}

std::optional<int> runBeforeTray(int argc, char** argv, std::string_view version, platform::HeldDisplay& display) {
    // Only exactly one argument selects a command; any other count goes on to the argument check.
    if (argc == 2) {
        const std::string_view argument = argv[1];
        if (argument == "--set-credential")
            return setCredentialCommand(platform::UserDefaults::standard(), STDIN_FILENO, std::cin, std::cerr);
        if (argument == "--version") {
            std::cout << "Kestro " << version << '\n';
            return 0;
        }
        if (argument == "--help" || argument == "-h") {
            printHelp(std::cout);
            return 0;
        }
    }
    // An argument that is none of the tray's is refused whether or not there is a display.
    if (auto status = refuseUnknownArgument(argc, argv, std::cerr)) return status;
    // Before anything else (the instance lock, the signal handlers, the toolkit): a start that
    // cannot show its tray leaves nothing behind.
    auto problem = platform::graphicalSessionProblem(platform::DisplayEnvironment::current(argc, argv), &display);
    // A non-empty problem means no tray can be shown: it is printed and the status is 1.
    if (!problem.empty()) {
        std::cerr << "kestro: " << problem << ".\n";
        return 1;
    }
    // No status means the tray may start, with `display` filled in.
    return std::nullopt;
}

}  // namespace kestro
