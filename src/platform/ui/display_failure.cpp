/*
 * Installs a message handler for the lifetime of a DisplayFailureInWords that turns a fatal
 * toolkit message into one line naming the three display variables and exit status 1, and passes
 * every other message to the handler it replaced.
 */
#include "platform/ui/display_failure.hpp"

#include <QString>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// The handler replaced by ours; the destructor reinstalls it.
QtMessageHandler previous = nullptr;

// An empty variable is shown as not set, like an absent one.
const char* valueOf(const char* name) {
    const char* text = std::getenv(name);
    return text && *text ? text : "(not set)";
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr,
                     "kestro: Kestro needs a graphical session (X11 or Wayland), and none could be opened with "
                     "DISPLAY %s, WAYLAND_DISPLAY %s and QT_QPA_PLATFORM %s.\n",
                     valueOf("DISPLAY"), valueOf("WAYLAND_DISPLAY"), valueOf("QT_QPA_PLATFORM"));
        std::fflush(stderr);
        // Ends at once without exit handlers or static destructors; since _Exit may not flush
        // streams, the flush above comes first.
        std::_Exit(1);
    }
    if (previous) {
        previous(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
}

}  // namespace

DisplayFailureInWords::DisplayFailureInWords() { previous = qInstallMessageHandler(&handle); }

DisplayFailureInWords::~DisplayFailureInWords() { qInstallMessageHandler(previous); }

}  // namespace platform
