// Desktop services on the session bus for the end-to-end tests, one line on standard output for
// each thing the app does with them:
//   tray_host --watcher        org.kde.StatusNotifierWatcher with a host: "item <service><path>"
//                              for each RegisterStatusNotifierItem
//   tray_host --notifications  org.freedesktop.Notifications: "notify <summary>|<body>|id=<id>|
//                              icon=<app_icon>|image=<width>x<height>" for each Notify (the image
//                              the "image-data" hint holds, "none" without one or when its pixels do
//                              not match its size), "close <id>" for each CloseNotification
// "ready" once the names are owned. Runs until killed.
//   tray_host --layout         asks the session's StatusNotifierWatcher for its items and prints
//                              each item's exported menu as a host reads it over DBusMenu, one
//                              line per entry: "item <service>" then
//                              "<depth>|<label>|<shortcut>|visible=<0/1>|enabled=<0/1>|icon=<0/1>|<type>";
//                              exits 0 after that, 1 when there is no watcher.
//   tray_host --layout --ids   the same, each entry line followed by "|id=<id>|name=<icon-name>".
//                              The item line ends in "|icon-name=<IconName>|icon-images=<n>|menu-only=<0/1>":
//                              the item's IconName, how many of its IconPixmap images hold as many
//                              pixels as their size says, and its ItemIsMenu.
//   tray_host --click <label>  clicks the first entry labelled so in the menu of the first item that
//                              has one, as a host does when the user chooses it (a DBusMenu "clicked"
//                              event); exits 0 once the item took it, 1 when no item has the entry.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <optional>
#include <utility>

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class Watcher : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
            "<signal name=\"StatusNotifierHostRegistered\"/>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        const auto member = message.member();
        if (member == "RegisterStatusNotifierItem") {
            // Either a bus name or an object path on the caller's connection.
            auto service = message.arguments().value(0).toString();
            auto item = service.startsWith('/') ? message.service() + service : service;
            items_ << item;
            say("item " + item);
            bus.send(message.createReply());
            return true;
        }
        if (member == "RegisterStatusNotifierHost") {
            bus.send(message.createReply());
            return true;
        }
        if (message.interface() == "org.freedesktop.DBus.Properties") {
            QVariantMap all{{"RegisteredStatusNotifierItems", items_},
                            {"IsStatusNotifierHostRegistered", true},
                            {"ProtocolVersion", 0}};
            if (member == "GetAll") {
                bus.send(message.createReply(QVariant::fromValue(all)));
            } else {
                bus.send(message.createReply(
                    QVariant::fromValue(QDBusVariant(all.value(message.arguments().value(1).toString())))));
            }
            return true;
        }
        return false;
    }

private:
    QStringList items_;
};

class Notifications : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\">"
            "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
            "<arg type=\"u\" direction=\"out\"/></method>"
            "<method name=\"CloseNotification\"><arg type=\"u\" direction=\"in\"/></method>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        auto arguments = message.arguments();
        if (message.member() == "CloseNotification") {
            say("close " + QString::number(arguments.value(0).toUInt()));
            bus.send(message.createReply());
            return true;
        }
        if (message.member() != "Notify") return false;
        const uint id = ++count_;
        say("notify " + arguments.value(3).toString() + "|" + arguments.value(4).toString() +
            "|id=" + QString::number(id) + "|icon=" + arguments.value(2).toString() +
            "|image=" + imageSize(arguments.value(6)));
        bus.send(message.createReply(QVariant::fromValue(id)));
        return true;
    }

private:
    // "<width>x<height>" of the hints' image-data (iiibiiay) when its pixels fill it, else "none".
    static QString imageSize(const QVariant& hints) {
        QVariantMap map = hints.toMap();
        if (hints.userType() == qMetaTypeId<QDBusArgument>()) hints.value<QDBusArgument>() >> map;
        if (!map.contains("image-data")) return "none";
        const auto image = map.value("image-data").value<QDBusArgument>();
        int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
        bool alpha = false;
        QByteArray pixels;
        image.beginStructure();
        image >> width >> height >> stride >> alpha >> bits >> channels >> pixels;
        image.endStructure();
        const bool whole = width > 0 && height > 0 && bits == 8 && (channels == 3 || channels == 4) &&
                           channels == (alpha ? 4 : 3) && stride >= width * channels &&
                           pixels.size() >= qsizetype(stride) * (height - 1) + qsizetype(width) * channels;
        return whole ? QString::number(width) + "x" + QString::number(height) : QString("none");
    }

    uint count_ = 0;
};

// The value inside a variant that may hold a QDBusArgument (nested D-Bus values stay unparsed).
QString shortcutText(const QVariant& value) {
    // "shortcut" is aas: [["Control", "P"]].
    if (!value.canConvert<QDBusArgument>()) return {};
    const auto argument = value.value<QDBusArgument>();
    QStringList chords;
    argument.beginArray();
    while (!argument.atEnd()) {
        QStringList keys;
        argument >> keys;
        chords << keys.join('+');
    }
    argument.endArray();
    return chords.join(',');
}

bool withIds = false;

// One (ia{sv}av) layout node and its children.
void printNode(const QDBusArgument& node, int depth) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    if (depth > 0) {
        auto flag = [&](const char* name, bool fallback) {
            return properties.contains(name) ? properties.value(name).toBool() : fallback;
        };
        say(QString::number(depth) + "|" + properties.value("label").toString() + "|" +
            shortcutText(properties.value("shortcut")) + "|visible=" + QString::number(flag("visible", true)) +
            "|enabled=" + QString::number(flag("enabled", true)) +
            "|icon=" + QString::number(properties.contains("icon-data") || properties.contains("icon-name")) + "|" +
            properties.value("type", "standard").toString() +
            (withIds ? "|id=" + QString::number(id) + "|name=" + properties.value("icon-name").toString() : QString()));
    }
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        printNode(child.variant().value<QDBusArgument>(), depth + 1);
    }
    node.endArray();
    node.endStructure();
}

// An item's property, or an invalid value when the item does not answer.
QVariant itemProperty(const QDBusConnection& bus, const QString& service, const QString& path, const QString& name) {
    auto get = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.kde.StatusNotifierItem") << name;
    auto reply = bus.call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage) return {};
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

// The images of an IconPixmap (a(iiay)) whose bytes are as many as their size says.
int wholeImages(const QVariant& pixmaps) {
    if (!pixmaps.canConvert<QDBusArgument>()) return 0;
    const auto argument = pixmaps.value<QDBusArgument>();
    if (argument.currentSignature() != "a(iiay)") return 0;
    int whole = 0;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0, height = 0;
        QByteArray pixels;
        argument.beginStructure();
        argument >> width >> height >> pixels;
        argument.endStructure();
        if (width > 0 && height > 0 && pixels.size() == qsizetype(width) * height * 4) ++whole;
    }
    argument.endArray();
    return whole;
}

// The id of the first entry labelled `label` under a layout node, or -1.
int entryLabelled(const QDBusArgument& node, const QString& label) {
    int id = 0, found = -1;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    if (properties.value("label").toString() == label) found = id;
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        auto inChild = entryLabelled(child.variant().value<QDBusArgument>(), label);
        if (found < 0) found = inChild;
    }
    node.endArray();
    node.endStructure();
    return found;
}

// Each item registered with the session's watcher, with its service and object path; an error
// when there is no watcher.
std::optional<QList<std::pair<QString, QString>>> registeredItems(const QDBusConnection& bus) {
    auto get = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                              "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.kde.StatusNotifierWatcher") << QString("RegisteredStatusNotifierItems");
    auto items = bus.call(get, QDBus::Block, 5000);
    if (items.type() != QDBusMessage::ReplyMessage) {
        std::fprintf(stderr, "tray_host: %s\n", items.errorMessage().toUtf8().constData());
        return std::nullopt;
    }
    QList<std::pair<QString, QString>> found;
    for (const auto& item : items.arguments().value(0).value<QDBusVariant>().variant().toStringList()) {
        auto slash = item.indexOf('/');
        found.append({slash < 0 ? item : item.left(slash), slash < 0 ? QString("/StatusNotifierItem") : item.mid(slash)});
    }
    return found;
}

// The layout of an item's exported menu (its root node), or an invalid value.
QVariant menuLayout(const QDBusConnection& bus, const QString& service, const QString& path, QString& menuPath) {
    menuPath = itemProperty(bus, service, path, "Menu").value<QDBusObjectPath>().path();
    if (menuPath.isEmpty()) return {};
    auto layout = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
    layout << 0 << -1 << QStringList();
    auto reply = bus.call(layout, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
    return reply.arguments().value(1);
}

int printLayouts(const QDBusConnection& bus) {
    auto items = registeredItems(bus);
    if (!items) return 1;
    for (const auto& [service, path] : *items) {
        const auto item = path == "/StatusNotifierItem" ? service : service + path;
        say("item " + item + "|icon-name=" + itemProperty(bus, service, path, "IconName").toString() +
            "|icon-images=" + QString::number(wholeImages(itemProperty(bus, service, path, "IconPixmap"))) +
            "|menu-only=" + QString::number(itemProperty(bus, service, path, "ItemIsMenu").toBool()));
        QString menuPath;
        auto layout = menuLayout(bus, service, path, menuPath);
        if (layout.isValid()) printNode(layout.value<QDBusArgument>(), 0);
    }
    return 0;
}

int click(const QDBusConnection& bus, const QString& label) {
    auto items = registeredItems(bus);
    if (!items) return 1;
    for (const auto& [service, path] : *items) {
        QString menuPath;
        auto layout = menuLayout(bus, service, path, menuPath);
        if (!layout.isValid()) continue;
        const int id = entryLabelled(layout.value<QDBusArgument>(), label);
        if (id < 0) continue;
        auto event = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "Event");
        event << id << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        auto reply = bus.call(event, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage) return 0;
        std::fprintf(stderr, "tray_host: %s\n", reply.errorMessage().toUtf8().constData());
    }
    std::fprintf(stderr, "tray_host: no item has an entry \"%s\"\n", label.toUtf8().constData());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "tray_host: no session bus\n");
        return 1;
    }
    if (QCoreApplication::arguments().value(1) == "--layout") {
        withIds = QCoreApplication::arguments().value(2) == "--ids";
        return printLayouts(bus);
    }
    if (QCoreApplication::arguments().value(1) == "--click") return click(bus, QCoreApplication::arguments().value(2));

    Watcher watcher;
    Notifications notifications;
    for (const auto& argument : QCoreApplication::arguments().mid(1)) {
        bool owned = false;
        if (argument == "--watcher") {
            owned = bus.registerVirtualObject("/StatusNotifierWatcher", &watcher) &&
                    bus.registerService("org.kde.StatusNotifierWatcher");
        } else if (argument == "--notifications") {
            owned = bus.registerVirtualObject("/org/freedesktop/Notifications", &notifications) &&
                    bus.registerService("org.freedesktop.Notifications");
        }
        if (!owned) {
            std::fprintf(stderr, "tray_host: cannot serve %s\n", argument.toUtf8().constData());
            return 2;
        }
    }
    say("ready");
    return QCoreApplication::exec();
}
