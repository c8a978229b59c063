#pragma once
// The one place Kestro tells the user something outside its menu: a line on standard error and a
// desktop notification (org.freedesktop.Notifications on the session bus), which can be withdrawn
// later. Every notification carries Kestro's icon as image data drawn from the compiled-in icon,
// so it shows whether Kestro runs from the build tree or installed, and the theme name "kestro"
// where an icon theme has it (an installed Kestro).
//
// The server's id for a notification comes with Notify's reply, which is not waited for: a
// withdrawal asked for before the reply has come is carried out when it comes. Lives on the Qt
// main thread.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestro::view {

// What a notification shows.
struct Notice {
    QString summary;
    QString body;
    // A theme icon name or a file:// URI; empty for none.
    QString appIcon;
    // The icon as RGBA pixels, row by row without padding (the "image-data" hint).
    int imageWidth = 0;
    int imageHeight = 0;
    QByteArray imageRgba;
};

class DesktopNotifications {
public:
    // The other side: the notification server and standard error. Tests put their own in.
    struct Server {
        // Sends Notify; `replied` is called once with the server's id, or with none when there is
        // no server or it refused.
        std::function<void(const Notice&, std::function<void(std::optional<std::uint32_t>)> replied)> notify;
        // Sends CloseNotification for the id (not awaited).
        std::function<void(std::uint32_t id)> close;
        // Writes one line to standard error.
        std::function<void(const std::string& line)> print;
    };

    // The session bus's notification server and the process's standard error.
    static Server sessionServer();

    explicit DesktopNotifications(Server server);

    // The instance that talks to the session's server, for the whole run.
    static DesktopNotifications& shared();

    // A told notice, to withdraw it.
    using Ticket = std::uint64_t;

    // "kestro: <summary>. <body>" on standard error, and the notification.
    Ticket tell(const std::string& summary, const std::string& body);
    // Closes the notice's notification, at once or as soon as the server has said its id. A
    // notice withdrawn already, or unknown, is left alone.
    void withdraw(Ticket ticket);

    // Through the shared instance; for callers that never withdraw (warnings).
    static void reportEverywhere(const std::string& summary, const std::string& body);

    // The notification for a summary and body, with Kestro's icon.
    static Notice notice(const std::string& summary, const std::string& body);

private:
    struct Sent {
        std::optional<std::uint32_t> id;
        bool replied = false;
        bool withdrawn = false;
    };
    struct State {
        Server server;
        Ticket next = 1;
        std::map<Ticket, Sent> sent;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kestro::view
