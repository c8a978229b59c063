/*
 * Keeps the login item as an XDG autostart entry and wraps any LoginItemService for callers.
 * XdgAutostartService writes the entry through writeDesktopEntry, with the login argument on its
 * Exec line. It counts the entry enabled when it reads with its main group and is not hidden, and
 * removes it with unlink. LoginItem tells its observers through Observable before every change,
 * then calls the service, and turns a failure into one logged line. Observable keeps subscribers
 * in a shared vector, so a Subscription that outlives it does nothing when ended.
 */
#include "platform/desktop/login_item.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/defaults/xdg_folders.hpp"
#include "platform/desktop/application_id.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/system_logger.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

const Logger& loginItemLogger() {
    // Built once, on first use.
    static const Logger logger("app.kestro.LoginItem", "main");
    return logger;
}

std::string errnoText(int error) { return std::strerror(error); }

// "<what> <path>: <reason>", built step by step (one long + chain trips a false -Wrestrict at -O3).
LoginItemError failure(std::string_view what, const fs::path& path, std::string_view reason) {
    std::string text(what);
    text += ' ';
    text += path.string();
    text += ": ";
    text += reason;
    return LoginItemError(text);
}

}  // namespace

XdgAutostartService::XdgAutostartService(fs::path entry, fs::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

fs::path XdgAutostartService::defaultEntryPath() {
    return xdgFolder("XDG_CONFIG_HOME", ".config") / "autostart" / applicationEntryName();
}

fs::path XdgAutostartService::currentExecutable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    // When /proc/self/exe cannot be read, for instance with no /proc mounted, a bare program name
    // is returned instead.
    return error ? fs::path("kestro") : path;
}

LoginItemStatus XdgAutostartService::status() const {
    // As the session reads it: an entry without its main group, or hidden, starts nothing.
    auto read = readDesktopEntryProgram(entry_);
    // This service only ever reports enabled or notRegistered; a missing, unreadable or hidden
    // entry is notRegistered.
    return read && !read->hidden ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

void XdgAutostartService::registerItem() {
    try {
        writeDesktopEntry(entry_, "autostart entry",
                          {{"Type", "Application"},
                           {"Name", "Kestro"},
                           {"Comment", "Tray voice assistant"},
                           {"Exec", desktopExecValue(executable_.string(), launchedAtLoginArgument,
                                                     "an autostart entry")},
                           {"Terminal", "false"},
                           {"X-GNOME-Autostart-enabled", "true"}});
    } catch (const DesktopEntryError& failed) {
        // Only DesktopEntryError becomes LoginItemError; other exceptions pass through.
        throw LoginItemError(failed.what());
    }
}

void XdgAutostartService::unregisterItem() {
    // A hidden or unreadable entry counts as not registered, so the call throws and leaves that
    // file in place.
    if (status() != LoginItemStatus::enabled) {
        throw LoginItemError("Kestro is not registered to start at login");
    }
    // ENOENT means the file went away after the check, which still counts as removed.
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
        throw failure("Could not remove the autostart entry", entry_, errnoText(errno));
    }
}

Subscription LoginItem::Observable::onWillChange(std::function<void()> observer) {
    // Ids only grow, so ending a Subscription removes exactly its own entry, even after others
    // were added and removed.
    auto id = nextId_++;
    observers_->emplace_back(id, std::move(observer));
    // The Subscription holds only a weak reference: once the Observable and its vector are gone,
    // ending it does nothing.
    std::weak_ptr weak = observers_;
    return Subscription([weak, id] {
        if (auto observers = weak.lock()) {
            std::erase_if(*observers, [id](const auto& entry) { return entry.first == id; });
        }
    });
}

void LoginItem::Observable::announce() {
    // Iterating over a copy lets observers subscribe or unsubscribe while being called. Each is
    // called only if it is still subscribed at its turn, so one removed earlier in this loop is
    // skipped. One added during the loop waits for the next announce.
    auto snapshot = *observers_;
    for (auto& [id, observer] : snapshot) {
        bool stillSubscribed = std::any_of(observers_->begin(), observers_->end(),
                                           [id = id](const auto& entry) { return entry.first == id; });
        if (stillSubscribed) observer();
    }
}

LoginItem::LoginItem(std::shared_ptr<LoginItemService> service) : service_(std::move(service)) {}

bool LoginItem::isEnabled() const { return service_->status() == LoginItemStatus::enabled; }

void LoginItem::setEnabled(bool enabled) {
    // Observers are told before the outcome is known, even when the change then fails.
    observable_.announce();
    try {
        if (enabled) {
            // An enabled entry is removed first. A failure there is ignored, since registerItem
            // writes the entry regardless and its own failure is what gets logged.
            if (service_->status() == LoginItemStatus::enabled) {
                try {
                    service_->unregisterItem();
                } catch (const LoginItemError&) {
                    // Registering again below decides the outcome.
                }
            }
            service_->registerItem();
        } else {
            service_->unregisterItem();
        }
    } catch (const std::exception& failure) {
        // Every std::exception from the service ends here as a logged line, so none leaves
        // setEnabled.
        std::string message = "Failed to ";
        message += enabled ? "enable" : "disable";
        message += " launch at login: ";
        message += failure.what();
        loginItemLogger().error(message);
    }
}

bool LoginItem::wasLaunchedAtLogin(const std::vector<std::string>& arguments) {
    // Starting at 1 skips the program name in arguments[0]; an empty vector returns false.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == launchedAtLoginArgument) return true;
    }
    return false;
}

}  // namespace platform
