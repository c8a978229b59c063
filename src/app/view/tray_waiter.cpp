#include "app/view/tray_waiter.hpp"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTimer>
#include <QVariantMap>
#include <memory>

namespace kestro::view {

namespace {

constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";

// One connection of our own to the X server for the whole run (none without a display).
struct XConnection {
    xcb_connection_t* connection = nullptr;
    int screen = 0;
    XConnection() {
        connection = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            connection = nullptr;
        }
    }
    ~XConnection() {
        if (connection) xcb_disconnect(connection);
    }
};

}  // namespace

std::chrono::milliseconds TrayWaiter::gracePeriod(bool launchedAtLogin, const char* overrideMs) {
    if (overrideMs && *overrideMs) {
        long long value = 0;
        const char* at = overrideMs;
        for (; *at >= '0' && *at <= '9' && value <= 600000; ++at) value = value * 10 + (*at - '0');
        if (!*at && value <= 600000) return std::chrono::milliseconds(value);
    }
    return launchedAtLogin ? launchedAtLoginGrace : startedByHandGrace;
}

TrayWaiter::TrayWaiter(Hooks hooks, std::chrono::milliseconds grace, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), grace_(grace) {}

void TrayWaiter::start() {
    if (started_) return;
    started_ = true;
    if (hooks_.trayPresent && hooks_.trayPresent()) {
        shown_ = true;
        if (hooks_.show) hooks_.show();
        return;
    }
    if (hooks_.schedule) {
        hooks_.schedule(grace_, [this] { graceOver(); });
    } else {
        // Precise: a coarse timer may end a period this long up to a second early.
        QTimer::singleShot(grace_, Qt::PreciseTimer, this, [this] { graceOver(); });
    }
}

void TrayWaiter::graceOver() {
    if (shown_ || reported_) return;
    // A sign may have gone unheard (a tray that came while the app was still starting): one more look.
    if (hooks_.trayPresent && hooks_.trayPresent()) {
        shown_ = true;
        if (hooks_.show) hooks_.show();
        return;
    }
    reported_ = true;
    if (hooks_.report) hooks_.report(noTraySummary, noTrayBody);
}

void TrayWaiter::traySignalled() {
    // Once shown, the icon follows a tray that comes anew by itself (see TrayPresenter::show): no
    // look at the watcher, which blocks while a panel that has just started reads the item.
    if (!started_ || shown_ || !hooks_.trayPresent || !hooks_.trayPresent()) return;
    shown_ = true;
    if (hooks_.show) hooks_.show();
    if (reported_ && !withdrawn_) {
        withdrawn_ = true;
        if (hooks_.withdraw) hooks_.withdraw();
    }
}

bool TrayWaiter::statusNotifierHostPresent() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    if (!bus.interface()->isServiceRegistered(QString::fromLatin1(watcherService)).value()) return false;
    // A watcher without a host shows nothing (Qt then falls back to XEmbed).
    auto get = QDBusMessage::createMethodCall(QString::fromLatin1(watcherService),
                                              QStringLiteral("/StatusNotifierWatcher"),
                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(watcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    auto reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return reply.arguments().front().value<QDBusVariant>().variant().toBool();
}

bool TrayWaiter::xembedTrayPresent() {
    static XConnection x;
    if (!x.connection) return false;
    auto name = "_NET_SYSTEM_TRAY_S" + std::to_string(x.screen);
    auto atomCookie = xcb_intern_atom(x.connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(x.connection, atomCookie, nullptr), &std::free);
    if (!atom) return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(x.connection, xcb_get_selection_owner(x.connection, atom->atom), nullptr),
        &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

}  // namespace kestro::view
