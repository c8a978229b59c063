#pragma once
// One line typed (or pasted) at a terminal without showing it: the terminal's echo is off while it
// is read, and its settings are put back however the reading ends, a signal that ends the
// process included (Control-C, Control-\, SIGTERM, SIGHUP). Control-Z puts them back while the
// process is stopped and hides the input again once it goes on in the foreground; killed while
// stopped (`kill %1`), it ends without touching the terminal, which its shell has by then. On a terminal left raw,
// Enter (a carriage return) still ends the line.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

struct HiddenLine {
    enum class Ending {
        enter,       // the line ended with Enter; `text` holds it without the line break
        endOfInput,  // Control-D on an empty line (or the terminal went away): `text` holds what came before
        tooLong,     // the line was longer than the limit; `text` is empty, the rest of the line was read and dropped
        failed,      // the terminal could not be set up or read; `problem` says why
    };
    Ending ending = Ending::failed;
    std::string text;
    std::string problem;
};

// Whether `fd` is a terminal.
bool isTerminal(int fd);

// Writes `prompt` to standard error, then reads one line from the terminal `fd` with its echo
// off, keeping at most `limit` bytes. What was typed before the prompt and what is still unread
// once the line is in are dropped, so that neither shows nor reaches the program that reads the
// terminal next (the shell). A line break is written to standard error at the end, in place of
// the Enter the terminal did not show.
HiddenLine readHiddenLine(int fd, std::string_view prompt, std::size_t limit);

}  // namespace platform
