/*
 * Stands in on the session bus for a GlobalShortcuts portal front end, answering as the desktops
 * behind it do, as chosen by a Behaviour. Each method handler runs through the BusService, records
 * its call, replies at once with a request path, and has a detached-in-time thread send the
 * Response signal 200 ms later. Shared holds the state that the handlers and the test's accessors
 * both touch, guarded by one mutex. The optional Registry interface and the launcher-entry check
 * decide whether CreateSession is refused for want of an application id.
 */
#include "wayland/portal_stand_in.hpp"

#include <chrono>
#include <map>

#include "platform/desktop/desktop_entry.hpp"

namespace wayland_test {
namespace {

constexpr const char* objectPath = "/org/freedesktop/portal/desktop";

// Turns a unique bus name into a request path element: ":1.42" loses its leading colon and its
// dots become underscores, giving "1_42".
std::string senderElement(sd_bus_message* message) {
    std::string sender = sd_bus_message_get_sender(message);
    sender = sender.substr(1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return sender;
}

// The a(sa{sv}) at the cursor: ids in order.
std::vector<std::string> readShortcutIds(sd_bus_message* message) {
    // Returns an empty list when the cursor is not at an array of that signature. Each struct's
    // option dictionary is skipped, and a missing id is kept as an empty string so that positions
    // still match.
    std::vector<std::string> ids;
    if (sd_bus_message_enter_container(message, 'a', "(sa{sv})") <= 0) return ids;
    while (sd_bus_message_enter_container(message, 'r', "sa{sv}") > 0) {
        const char* id = nullptr;
        sd_bus_message_read(message, "s", &id);
        sd_bus_message_skip(message, "a{sv}");
        sd_bus_message_exit_container(message);
        ids.push_back(id ? id : "");
    }
    sd_bus_message_exit_container(message);
    return ids;
}

// CreateSession's options: the string values, and the ids under "shortcuts".
std::map<std::string, std::string> readSessionOptions(sd_bus_message* message, std::vector<std::string>& ids) {
    // The callback consumes the value only for "shortcuts" holding a(sa{sv}) and returns true. For
    // every other entry it returns false and leaves the value to readStringOptions.
    return readStringOptions(message, [&](const std::string& key, const std::string& contents) {
        if (key != "shortcuts" || contents != "a(sa{sv})") return false;
        sd_bus_message_enter_container(message, 'v', contents.c_str());
        ids = readShortcutIds(message);
        sd_bus_message_exit_container(message);
        return true;
    });
}

// Appends "shortcuts" with each id and its trigger description, inside an open a{sv}.
void appendShortcutResults(sd_bus_message* signal, const std::vector<std::pair<std::string, std::string>>& bound) {
    // Writes one dict entry, then a variant, then an array. The loop closes those three, so the
    // caller must have opened the outer a{sv} and must close it. An empty list still writes
    // "shortcuts" with an empty array.
    sd_bus_message_open_container(signal, 'e', "sv");
    sd_bus_message_append(signal, "s", "shortcuts");
    sd_bus_message_open_container(signal, 'v', "a(sa{sv})");
    sd_bus_message_open_container(signal, 'a', "(sa{sv})");
    for (const auto& [id, trigger] : bound) {
        sd_bus_message_append(signal, "(sa{sv})", id.c_str(), 1, "trigger_description", "s", trigger.c_str());
    }
    // Closes, in order, the array, the variant and the dict entry.
    for (int i = 0; i < 3; ++i) sd_bus_message_close_container(signal);
}

}  // namespace

// Touched both by handlers on the service's thread and by the test thread through the accessors,
// so every read or write of its containers takes the mutex.
struct PortalStandIn::Shared {
    Behaviour behaviour;
    BusService* service = nullptr;
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> offered;
    std::vector<std::string> sessionTokens;
    // Triggers the desktop already holds by id. It is seeded from behaviour.held, filled by
    // CreateSession's list binding, and overwritten by BindShortcuts.
    std::map<std::string, std::string> held;
    // Set by the first successful Register and never cleared; CreateSession checks it when
    // requireAppId is set.
    bool registered = false;
    std::string lastSession;
    // Counts request paths made only while ignoreTokens is set.
    int requests = 0;
    std::vector<sd_bus_slot*> slots;
    // Threads that send delayed Responses; the destructor joins them.
    std::vector<std::thread> later;
    std::string address;

    void record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }

    std::string requestPath(sd_bus_message* message, const std::string& token) {
        std::lock_guard lock(mutex);
        // With ignoreTokens the client's handle token is replaced by a counter, so the first such
        // request ends in "portal1". Otherwise the path is the one a client can predict from its
        // own token.
        std::string last = behaviour.ignoreTokens ? "portal" + std::to_string(++requests) : token;
        return std::string(objectPath) + "/request/" + senderElement(message) + "/" + last;
    }

    // The answer comes a moment after the request, as after a dialog.
    void respond(const std::string& path, std::function<void(sd_bus_message*)> results, std::uint32_t code = 0) {
        std::lock_guard lock(mutex);
        // The path and the results writer are copied into the thread, since the handler's locals
        // are gone when it runs. The signal is built on the service's thread through run.
        later.emplace_back([this, path, results, code] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            service->run([&](sd_bus* bus) {
                sd_bus_message* signal = nullptr;
                sd_bus_message_new_signal(bus, &signal, path.c_str(), "org.freedesktop.portal.Request", "Response");
                sd_bus_message_append(signal, "u", code);
                // results must write the whole a{sv} that follows the response code.
                results(signal);
                sd_bus_send(bus, signal, nullptr);
                sd_bus_message_unref(signal);
            });
        });
    }

    // Like a front end of 1.20 and later: an id is known by its launcher entry, found in the data
    // folders, whose program exists.
    bool knows(const std::string& appId) const {
        // With no data folders configured, every id is known.
        if (behaviour.dataFolders.empty()) return true;
        for (const auto& folder : behaviour.dataFolders) {
            auto entry = folder / "applications" / (appId + ".desktop");
            // The first folder holding the entry decides the answer; later folders are not
            // consulted for it. No entry in any folder means unknown.
            if (!std::filesystem::exists(entry)) continue;
            std::error_code error;
            auto written = std::filesystem::last_write_time(entry, error);
            // An entry written less than indexDelay ago is treated as not yet read, so a fresh
            // entry fails Register until the delay passes. If the time cannot be read, this check
            // is skipped.
            if (!error && std::filesystem::file_time_type::clock::now() - written < behaviour.indexDelay) return false;
            auto program = platform::readDesktopEntryProgram(entry);
            if (!program || program->hidden) return false;
            auto name = platform::execProgram(program->exec);
            // The entry's Exec program must be found on "/usr/bin:/bin"; a missing, unreadable or
            // hidden entry is refused.
            return name && platform::programExists(*name, "/usr/bin:/bin");
        }
        return false;
    }

    static int registerApp(sd_bus_message* message, void* userdata, sd_bus_error* error) {
        auto* shared = static_cast<Shared*>(userdata);
        const char* appId = nullptr;
        sd_bus_message_read(message, "s", &appId);
        std::string id = appId ? appId : "";
        // Recorded before the check, so failed registrations are counted too.
        shared->record("Register " + id);
        if (!shared->knows(id)) {
            return sd_bus_error_setf(error, "org.freedesktop.portal.Error.Failed",
                                     "Could not register app ID: App info not found for '%s'", id.c_str());
        }
        std::lock_guard lock(shared->mutex);
        shared->registered = true;
        return sd_bus_reply_method_return(message, "");
    }

    // Replies with the request path at once. The Response, 200 ms later, carries session_handle
    // and any list-bound shortcuts.
    static int createSession(sd_bus_message* message, void* userdata, sd_bus_error* error) {
        auto* shared = static_cast<Shared*>(userdata);
        shared->record("CreateSession");
        std::vector<std::string> listed;
        auto options = readSessionOptions(message, listed);
        std::vector<std::pair<std::string, std::string>> bound;
        {
            std::lock_guard lock(shared->mutex);
            std::string ids;
            for (const auto& id : listed) ids += " " + id;
            shared->offered.push_back("CreateSession:" + ids);
            // The session token is recorded even when the session is then refused.
            shared->sessionTokens.push_back(options["session_handle_token"]);
            if (shared->behaviour.requireAppId && !shared->registered) {
                // Refused synchronously with a D-Bus error. No Response follows, and lastSession
                // keeps its earlier value.
                return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotAllowed", "An app id is required");
            }
            // A desktop of the early draft binds the list (its own earlier choice winning).
            if (shared->behaviour.bindCreateSessionList) {
                for (const auto& id : listed) {
                    // An id already held keeps its trigger; only new ids get "Trigger of <id>".
                    auto& trigger = shared->held[id];
                    if (trigger.empty()) trigger = "Trigger of " + id;
                    bound.emplace_back(id, trigger);
                }
            }
        }
        std::string path = shared->requestPath(message, options["handle_token"]);
        std::string session = std::string(objectPath) + "/session/" + senderElement(message) + "/" +
                              options["session_handle_token"];
        {
            std::lock_guard lock(shared->mutex);
            shared->lastSession = session;
        }
        const auto code = shared->behaviour.sessionResponse;
        // Any nonzero response code also drops the session handle from the results.
        bool omit = shared->behaviour.omitSessionHandle || code != 0;
        shared->respond(
            path,
            [session, omit, bound](sd_bus_message* signal) {
                sd_bus_message_open_container(signal, 'a', "{sv}");
                if (!omit) sd_bus_message_append(signal, "{sv}", "session_handle", "s", session.c_str());
                if (!bound.empty()) appendShortcutResults(signal, bound);
                sd_bus_message_close_container(signal);
            },
            code);
        return sd_bus_reply_method_return(message, "o", path.c_str());
    }

    static int listShortcuts(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* shared = static_cast<Shared*>(userdata);
        shared->record("ListShortcuts");
        const char* session = nullptr;
        sd_bus_message_read(message, "o", &session);
        // The handle token is the only option used here.
        auto options = readStringOptions(message);
        std::vector<std::pair<std::string, std::string>> held;
        {
            std::lock_guard lock(shared->mutex);
            // The copy is taken under the lock so the delayed Response does not read the shared
            // map. The map order means the results list ids sorted.
            held.assign(shared->held.begin(), shared->held.end());
        }
        std::string path = shared->requestPath(message, options["handle_token"]);
        shared->respond(path, [held](sd_bus_message* signal) {
            sd_bus_message_open_container(signal, 'a', "{sv}");
            appendShortcutResults(signal, held);
            sd_bus_message_close_container(signal);
        });
        return sd_bus_reply_method_return(message, "o", path.c_str());
    }

    // Arguments are read in signature order (session, shortcuts, parent window, options), because
    // sd-bus reads only forward through a message.
    static int bindShortcuts(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* shared = static_cast<Shared*>(userdata);
        shared->record("BindShortcuts");
        const char* session = nullptr;
        sd_bus_message_read(message, "o", &session);
        std::vector<std::pair<std::string, std::string>> bound;
        std::string listed;
        for (const auto& id : readShortcutIds(message)) {
            listed += " " + id;
            // Every offered id is logged in offered, but only ids not in leaveOut are bound, and
            // none at all when bindNothing is set. The Response then carries an empty shortcuts
            // list.
            if (!shared->behaviour.leaveOut.count(id) && !shared->behaviour.bindNothing) {
                bound.emplace_back(id, "Trigger of " + id);
            }
        }
        const char* parent = nullptr;
        sd_bus_message_read(message, "s", &parent);
        auto options = readStringOptions(message);
        {
            std::lock_guard lock(shared->mutex);
            shared->offered.push_back("BindShortcuts:" + listed);
            // Unlike CreateSession's list binding, a bound id overwrites any trigger already held.
            for (const auto& [id, trigger] : bound) shared->held[id] = trigger;
        }
        std::string path = shared->requestPath(message, options["handle_token"]);
        shared->respond(
            path,
            [bound](sd_bus_message* signal) {
                sd_bus_message_open_container(signal, 'a', "{sv}");
                appendShortcutResults(signal, bound);
                sd_bus_message_close_container(signal);
            },
            shared->behaviour.bindResponse);
        return sd_bus_reply_method_return(message, "o", path.c_str());
    }

    static int version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        // Reports interface version 1 as a constant property.
        return sd_bus_message_append(reply, "u", 1u);
    }
};

namespace {

const sd_bus_vtable shortcutsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", PortalStandIn::Shared::createSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("BindShortcuts", "oa(sa{sv})sa{sv}", "o", PortalStandIn::Shared::bindShortcuts,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListShortcuts", "oa{sv}", "o", PortalStandIn::Shared::listShortcuts, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("version", "u", PortalStandIn::Shared::version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

const sd_bus_vtable registryVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Register", "sa{sv}", "", PortalStandIn::Shared::registerApp, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

PortalStandIn::PortalStandIn(const std::string& busAddress, Behaviour behaviour)
    : service_(busAddress), shared_(std::make_unique<Shared>()) {
    shared_->behaviour = std::move(behaviour);
    // The held triggers start from the behaviour so ListShortcuts can report them before any
    // binding.
    shared_->held = shared_->behaviour.held;
    shared_->service = &service_;
    // Without a connection nothing is registered and the name is not taken.
    if (!service_.connected()) return;
    int result = -1;
    service_.run([&](sd_bus* bus) {
        sd_bus_slot* slot = nullptr;
        result = sd_bus_add_object_vtable(bus, &slot, objectPath, "org.freedesktop.portal.GlobalShortcuts",
                                          shortcutsVtable, shared_.get());
        if (result >= 0) shared_->slots.push_back(slot);
        if (result >= 0 && shared_->behaviour.registry) {
            result = sd_bus_add_object_vtable(bus, &slot, objectPath, "org.freedesktop.host.portal.Registry",
                                              registryVtable, shared_.get());
            if (result >= 0) shared_->slots.push_back(slot);
        }
    });
    // Ready only if every registration succeeded and the service took the portal's well-known
    // name.
    ready_ = result >= 0 && service_.own("org.freedesktop.portal.Desktop");
}

PortalStandIn::~PortalStandIn() {
    std::vector<std::thread> later;
    {
        std::lock_guard lock(shared_->mutex);
        // The threads are swapped out under the lock and joined without it, so handlers running
        // meanwhile can still take the mutex.
        later.swap(shared_->later);
    }
    for (auto& thread : later) thread.join();
    service_.run([&](sd_bus*) {
        // Dropping the slots on the service's thread removes the exported interfaces before the
        // service goes away.
        for (auto* slot : shared_->slots) sd_bus_slot_unref(slot);
    });
}

std::vector<std::string> PortalStandIn::calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
}

std::vector<std::string> PortalStandIn::offered() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->offered;
}

std::vector<std::string> PortalStandIn::sessionTokens() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sessionTokens;
}

// Signals that the desktop changed one shortcut's trigger, on the most recent session.
void PortalStandIn::changeTrigger(const std::string& id, const std::string& trigger) {
    std::string session = lastSession();
    service_.run([&](sd_bus* bus) {
        sd_bus_message* signal = nullptr;
        sd_bus_message_new_signal(bus, &signal, objectPath, "org.freedesktop.portal.GlobalShortcuts", "ShortcutsChanged");
        sd_bus_message_append(signal, "o", session.c_str());
        // An array of one struct: the id and a one-entry dictionary whose variant holds the
        // trigger text.
        sd_bus_message_append(signal, "a(sa{sv})", 1, id.c_str(), 1, "trigger_description", "s", trigger.c_str());
        sd_bus_send(bus, signal, nullptr);
        sd_bus_message_unref(signal);
    });
}

std::string PortalStandIn::lastSession() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lastSession;
}

// Emits a GlobalShortcuts signal such as Activated for one id, with timestamp 0 and an empty
// options dictionary.
void PortalStandIn::emit(const char* member, const std::string& session, const std::string& id) {
    service_.run([&](sd_bus* bus) {
        sd_bus_emit_signal(bus, objectPath, "org.freedesktop.portal.GlobalShortcuts", member, "osta{sv}", session.c_str(),
                           id.c_str(), std::uint64_t{0}, 0);
    });
}

}  // namespace wayland_test
