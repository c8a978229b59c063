#include "app/view/desktop_notifications.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QImage>
#include <QStringList>
#include <QVariantMap>
#include <iostream>

#include "app/view/symbol_icons.hpp"
#include "app/view/themed_icons.hpp"

namespace kestro::view {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
// Big enough for any daemon's notification (they draw it at 32 to 64 pixels), small on the bus.
constexpr int imageSize = 64;

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(service, path, service, method);
}

}  // namespace

Notice DesktopNotifications::notice(const std::string& summary, const std::string& body) {
    Notice notice;
    notice.summary = QString::fromStdString(summary);
    notice.body = QString::fromStdString(body);
    // An installed Kestro's icon has a theme name; run from the build tree, no theme has it, and a
    // name that resolves to nothing is drawn as a broken image by some daemons.
    if (themeHasIcon(QStringLiteral("kestro"))) notice.appIcon = QStringLiteral("kestro");
    const QImage image = applicationIcon()
                             .pixmap(imageSize, imageSize)
                             .toImage()
                             .scaled(imageSize, imageSize)
                             .convertToFormat(QImage::Format_RGBA8888);
    notice.imageWidth = image.width();
    notice.imageHeight = image.height();
    for (int y = 0; y < image.height(); ++y)
        notice.imageRgba.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 4);
    return notice;
}

DesktopNotifications::Server DesktopNotifications::sessionServer() {
    Server server;
    server.notify = [](const Notice& notice, std::function<void(std::optional<std::uint32_t>)> replied) {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            replied(std::nullopt);
            return;
        }
        QVariantMap hints;
        if (notice.imageWidth > 0 && notice.imageHeight > 0 &&
            notice.imageRgba.size() == qsizetype(notice.imageWidth) * notice.imageHeight * 4) {
            // (iiibiiay): width, height, row stride, alpha, bits per sample, channels, pixels.
            QDBusArgument image;
            image.beginStructure();
            image << notice.imageWidth << notice.imageHeight << notice.imageWidth * 4 << true << 8 << 4
                  << notice.imageRgba;
            image.endStructure();
            hints.insert(QStringLiteral("image-data"), QVariant::fromValue(image));
        }
        auto notify = call(QStringLiteral("Notify"));
        notify << QStringLiteral("Kestro") << 0u << notice.appIcon << notice.summary << notice.body << QStringList()
               << hints << -1;
        // Parented to the application: a reply that never comes is let go at exit.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify), QCoreApplication::instance());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [replied = std::move(replied)](QDBusPendingCallWatcher* done) {
                             QDBusPendingReply<uint> reply = *done;
                             if (reply.isValid()) {
                                 replied(reply.value());
                             } else {
                                 replied(std::nullopt);
                             }
                             done->deleteLater();
                         });
    };
    server.close = [](std::uint32_t id) {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        auto close = call(QStringLiteral("CloseNotification"));
        close << uint(id);
        // A notification that has expired meanwhile is answered with an error: nothing to do.
        bus.send(close);
    };
    server.print = [](const std::string& line) { std::cerr << line << '\n'; };
    return server;
}

DesktopNotifications::DesktopNotifications(Server server) : state_(std::make_shared<State>()) {
    state_->server = std::move(server);
}

DesktopNotifications& DesktopNotifications::shared() {
    // Never destroyed: a reply may still come while the application ends.
    static auto* notifications = new DesktopNotifications(sessionServer());
    return *notifications;
}

DesktopNotifications::Ticket DesktopNotifications::tell(const std::string& summary, const std::string& body) {
    if (state_->server.print) state_->server.print("kestro: " + summary + ". " + body);
    const Ticket ticket = state_->next++;
    state_->sent.emplace(ticket, Sent{});
    if (!state_->server.notify) {
        state_->sent.erase(ticket);
        return ticket;
    }
    state_->server.notify(notice(summary, body),
                          [weak = std::weak_ptr<State>(state_), ticket](std::optional<std::uint32_t> id) {
                              auto state = weak.lock();
                              if (!state) return;
                              auto found = state->sent.find(ticket);
                              if (found == state->sent.end() || found->second.replied) return;
                              if (!id || found->second.withdrawn) {
                                  // Withdrawn while on its way: closed now that its id is known.
                                  if (id && state->server.close) state->server.close(*id);
                                  state->sent.erase(found);
                                  return;
                              }
                              found->second.replied = true;
                              found->second.id = id;
                          });
    return ticket;
}

void DesktopNotifications::withdraw(Ticket ticket) {
    auto found = state_->sent.find(ticket);
    if (found == state_->sent.end() || found->second.withdrawn) return;
    found->second.withdrawn = true;
    if (!found->second.replied) return;
    if (found->second.id && state_->server.close) state_->server.close(*found->second.id);
    state_->sent.erase(found);
}

void DesktopNotifications::reportEverywhere(const std::string& summary, const std::string& body) {
    shared().tell(summary, body);
}

}  // namespace kestro::view
