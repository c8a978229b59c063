/*
 * Implements a desktop-side GlobalShortcuts portal backend on sd-bus for tests, plus a launcher
 * for the system's portal front end. PortalBackendDouble registers two vtables. Their static
 * handlers in Shared record sessions, application ids, bindings and closes under one mutex, and
 * answer BindShortcuts according to the Answer chosen through setAnswer, while the test thread
 * reads copies through the accessors. activate, deactivate and changeTrigger send signals for the
 * session of the most recent binding, so a binding must be recorded first. PortalFrontEnd writes a
 * portal file and an optional launcher entry into its folder, starts the front end with an
 * environment pointing at them, and stores in problem_ the first step that fails.
 */
#include "wayland/portal_backend_double.hpp"

#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

namespace wayland_test {
namespace {

// Both the path where the backend exports its interface and the path the front end's version
// property is read from.
constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
constexpr const char* implInterface = "org.freedesktop.impl.portal.GlobalShortcuts";

// Writes an a(sa{sv}) array with one struct per trigger pair: the id, a description taken from
// descriptions or the id itself when it is absent there, and trigger_description. Example:
// {{"startSession","Ctrl+P"}} with empty descriptions gives ("startSession", {description:
// "startSession", trigger_description: "Ctrl+P"}). Every open has its matching close, so the
// caller's message ends back at its own level.
void appendShortcuts(sd_bus_message* message, const std::vector<std::pair<std::string, std::string>>& triggers,
                     const std::map<std::string, std::string>& descriptions) {
    sd_bus_message_open_container(message, 'a', "(sa{sv})");
    for (const auto& [id, trigger] : triggers) {
        sd_bus_message_open_container(message, 'r', "sa{sv}");
        sd_bus_message_append(message, "s", id.c_str());
        sd_bus_message_open_container(message, 'a', "{sv}");
        auto description = descriptions.find(id);
        sd_bus_message_append(message, "{sv}", "description", "s",
                              description != descriptions.end() ? description->second.c_str() : id.c_str());
        sd_bus_message_append(message, "{sv}", "trigger_description", "s", trigger.c_str());
        sd_bus_message_close_container(message);
        sd_bus_message_close_container(message);
    }
    sd_bus_message_close_container(message);
}

}  // namespace

// State shared by the bus handlers, which receive shared_.get() as userdata, and the accessor
// methods. The mutex guards every field below and is mutable so the const accessors can lock it.
struct PortalBackendDouble::Shared {
    mutable std::mutex mutex;
    Answer answer = Answer::bind;
    std::vector<std::string> sessions;
    std::vector<std::string> appIds;
    std::vector<Binding> bindings;
    int closed = 0;
    // Requests parked by Answer::never, each holding a reference from sd_bus_message_ref that the
    // destructor drops.
    std::vector<sd_bus_message*> unanswered;
    // Slots of both vtables, kept so the destructor can release them.
    std::vector<sd_bus_slot*> slots;

    // Reads the request handle, session path and application id. It stores the session and id at
    // matching indexes, storing a null id as empty, and answers code 0 with session_id set to the
    // requested session path.
    static int createSession(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* shared = static_cast<Shared*>(userdata);
        const char* handle = nullptr;
        const char* session = nullptr;
        const char* appId = nullptr;
        if (sd_bus_message_read(message, "oos", &handle, &session, &appId) < 0) return -EINVAL;
        {
            std::lock_guard lock(shared->mutex);
            shared->sessions.push_back(session);
            shared->appIds.push_back(appId ? appId : "");
        }
        return sd_bus_reply_method_return(message, "ua{sv}", 0u, 1, "session_id", "s", session);
    }

    // Records the offered shortcuts before it looks at the answer, so refused and unanswered
    // requests also appear in bindings().
    static int bindShortcuts(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* shared = static_cast<Shared*>(userdata);
        const char* handle = nullptr;
        const char* session = nullptr;
        if (sd_bus_message_read(message, "oo", &handle, &session) < 0) return -EINVAL;
        Binding binding{session, {}};
        std::map<std::string, std::string> descriptions;
        sd_bus_message_enter_container(message, 'a', "(sa{sv})");
        // The loop ends when enter_container finds no further struct; each exit_container leaves
        // one struct after its options are read.
        while (sd_bus_message_enter_container(message, 'r', "sa{sv}") > 0) {
            const char* id = nullptr;
            sd_bus_message_read(message, "s", &id);
            auto options = readStringOptions(message);
            binding.shortcuts.push_back({id, options["description"], options["preferred_trigger"]});
            descriptions[id] = options["description"];
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
        Answer answer;
        {
            std::lock_guard lock(shared->mutex);
            shared->bindings.push_back(binding);
            // The answer is copied under the lock, so a concurrent setAnswer affects only later
            // requests.
            answer = shared->answer;
        }
        // Returning 1 without a reply leaves the call pending, and the extra reference keeps the
        // message alive after the handler returns.
        if (answer == Answer::never) {
            std::lock_guard lock(shared->mutex);
            shared->unanswered.push_back(sd_bus_message_ref(message));
            return 1;
        }
        // Codes 1 and 2 carry an empty results dictionary, where the trailing 0 is its element
        // count.
        if (answer == Answer::refuse) return sd_bus_reply_method_return(message, "ua{sv}", 1u, 0);
        if (answer == Answer::gnomeDiscard) return sd_bus_reply_method_return(message, "ua{sv}", 2u, 0);
        // Trigger text comes from describe for bind and from describeAsGnome for gnome, e.g.
        // preferred trigger "CTRL+p" gives "Ctrl+P" or "Press <Control>p".
        bool gnome = answer == Answer::gnome;
        std::vector<std::pair<std::string, std::string>> triggers;
        for (const auto& shortcut : binding.shortcuts) {
            triggers.emplace_back(shortcut.id, gnome ? describeAsGnome(shortcut.preferredTrigger)
                                                     : describe(shortcut.preferredTrigger));
        }
        // In gnome mode the ShortcutsChanged signal goes out before the method reply, so the front
        // end receives the shortcuts in that order.
        if (gnome) {
            sd_bus_message* changed = nullptr;
            sd_bus_message_new_signal(sd_bus_message_get_bus(message), &changed, objectPath, implInterface,
                                      "ShortcutsChanged");
            sd_bus_message_append(changed, "o", session);
            appendShortcuts(changed, triggers, descriptions);
            sd_bus_send(nullptr, changed, nullptr);
            sd_bus_message_unref(changed);
        }
        // Built step by step to nest the a(sa{sv}) array inside a variant inside the "shortcuts"
        // dictionary entry; the code is 0 for bind and 2 for gnome.
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(message, &reply);
        sd_bus_message_append(reply, "u", gnome ? 2u : 0u);
        sd_bus_message_open_container(reply, 'a', "{sv}");
        sd_bus_message_open_container(reply, 'e', "sv");
        sd_bus_message_append(reply, "s", "shortcuts");
        sd_bus_message_open_container(reply, 'v', "a(sa{sv})");
        appendShortcuts(reply, triggers, descriptions);
        sd_bus_message_close_container(reply);
        sd_bus_message_close_container(reply);
        sd_bus_message_close_container(reply);
        // A negative send result is returned as the handler's error.
        int result = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return result;
    }

    // Always answers code 0 with empty results, so a listing never reports existing shortcuts.
    static int listShortcuts(sd_bus_message* message, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(message, "ua{sv}", 0u, 0);
    }

    // Reached for every session path through the fallback vtable. It only counts closes and leaves
    // sessions() unchanged.
    static int closeSession(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* shared = static_cast<Shared*>(userdata);
        {
            std::lock_guard lock(shared->mutex);
            ++shared->closed;
        }
        return sd_bus_reply_method_return(message, "");
    }

    // Getter for the constant version property; it always reports 1.
    static int version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "u", 1u);
    }
};

namespace {

// The BindShortcuts signature includes the trailing string and options, but the handler reads only
// its first three arguments. The signals are declared here and emitted by emit, changeTrigger and
// the gnome answer.
const sd_bus_vtable shortcutsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", PortalBackendDouble::Shared::createSession,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("BindShortcuts", "ooa(sa{sv})sa{sv}", "ua{sv}", PortalBackendDouble::Shared::bindShortcuts,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListShortcuts", "oo", "ua{sv}", PortalBackendDouble::Shared::listShortcuts, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Activated", "osta{sv}", 0),
    SD_BUS_SIGNAL("Deactivated", "osta{sv}", 0),
    SD_BUS_SIGNAL("ShortcutsChanged", "oa(sa{sv})", 0),
    SD_BUS_PROPERTY("version", "u", PortalBackendDouble::Shared::version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// Registered as a fallback under the session prefix, so Close reaches closeSession for any session
// path beneath it.
const sd_bus_vtable sessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", PortalBackendDouble::Shared::closeSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

PortalBackendDouble::PortalBackendDouble(const std::string& busAddress)
    : service_(busAddress), shared_(std::make_unique<Shared>()) {
    // Without a connection ready_ stays false and nothing is registered.
    if (!service_.connected()) return;
    int result = -1;
    // result carries the first failure out of the lambda that service_.run invokes with the bus.
    service_.run([&](sd_bus* bus) {
        sd_bus_slot* slot = nullptr;
        result = sd_bus_add_object_vtable(bus, &slot, objectPath, implInterface, shortcutsVtable, shared_.get());
        if (result >= 0) shared_->slots.push_back(slot);
        if (result >= 0) {
            // The session vtable is added only after the main one succeeds, and each successful
            // slot is saved for the destructor.
            result = sd_bus_add_fallback_vtable(bus, &slot, "/org/freedesktop/portal/desktop/session",
                                                "org.freedesktop.impl.portal.Session", sessionVtable, nullptr,
                                                shared_.get());
            if (result >= 0) shared_->slots.push_back(slot);
        }
    });
    // The bus name is claimed last, after both vtables exist. ready_ is false if any step failed.
    ready_ = result >= 0 && service_.own(backendBusName);
}

// Releases parked requests and vtable slots through service_.run before the members shared_ and
// then service_ are destroyed.
PortalBackendDouble::~PortalBackendDouble() {
    service_.run([&](sd_bus*) {
        for (auto* message : shared_->unanswered) sd_bus_message_unref(message);
        for (auto* slot : shared_->slots) sd_bus_slot_unref(slot);
    });
}

// Takes effect for BindShortcuts calls that read the answer after this returns.
void PortalBackendDouble::setAnswer(Answer answer) {
    std::lock_guard lock(shared_->mutex);
    shared_->answer = answer;
}

// Splits on '+' and renames the four modifier words; a one-character part is upper-cased and any
// other part is kept. Example: "CTRL+SHIFT+k" splits into CTRL, SHIFT and k, giving
// "Ctrl+Shift+K", and an empty trigger gives an empty string.
std::string PortalBackendDouble::describe(const std::string& trigger) {
    std::string out;
    std::size_t start = 0;
    // The <= bound lets a trailing empty part through, so "CTRL+" yields "Ctrl+"; the break after
    // the last part ends the loop.
    while (start <= trigger.size()) {
        auto end = trigger.find('+', start);
        std::string part = trigger.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "CTRL") part = "Ctrl";
        else if (part == "SHIFT") part = "Shift";
        else if (part == "ALT") part = "Alt";
        else if (part == "LOGO") part = "Meta";
        else if (part.size() == 1) part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
        out += (out.empty() ? "" : "+") + part;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Turns each modifier before the last '+' into a bracketed token and appends the final part
// unchanged, so "CTRL+SHIFT+k" gives "Press <Control><Shift>k". Other parts before the last '+'
// are dropped, and a trigger without '+' is appended whole, so "" gives "Press ".
std::string PortalBackendDouble::describeAsGnome(const std::string& trigger) {
    std::string out = "Press ";
    std::size_t start = 0;
    while (true) {
        auto end = trigger.find('+', start);
        if (end == std::string::npos) return out + trigger.substr(start);
        std::string part = trigger.substr(start, end - start);
        if (part == "CTRL")
            out += "<Control>";
        else if (part == "SHIFT")
            out += "<Shift>";
        else if (part == "ALT")
            out += "<Alt>";
        else if (part == "LOGO")
            out += "<Super>";
        start = end + 1;
    }
}

// Each accessor returns a copy taken under the mutex, so callers can inspect it while handlers
// keep appending.
std::vector<std::string> PortalBackendDouble::sessions() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sessions;
}

std::vector<std::string> PortalBackendDouble::appIds() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->appIds;
}

std::vector<Binding> PortalBackendDouble::bindings() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->bindings;
}

int PortalBackendDouble::closedSessions() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

// Sends member on the session of the most recent binding, with a fixed uint64 argument and empty
// options. It does nothing before the first BindShortcuts.
void PortalBackendDouble::emit(const char* member, const std::string& id) {
    auto all = bindings();
    if (all.empty()) return;
    std::string session = all.back().session;
    service_.run([&](sd_bus* bus) {
        sd_bus_emit_signal(bus, objectPath, implInterface, member, "osta{sv}", session.c_str(), id.c_str(),
                           std::uint64_t{1700000000000000}, 0);
    });
}

void PortalBackendDouble::activate(const std::string& id) { emit("Activated", id); }

void PortalBackendDouble::deactivate(const std::string& id) { emit("Deactivated", id); }

// Sends ShortcutsChanged for one shortcut on the last bound session. With no descriptions given,
// appendShortcuts uses the id as its description.
void PortalBackendDouble::changeTrigger(const std::string& id, const std::string& triggerDescription) {
    auto all = bindings();
    if (all.empty()) return;
    std::string session = all.back().session;
    service_.run([&](sd_bus* bus) {
        sd_bus_message* signal = nullptr;
        sd_bus_message_new_signal(bus, &signal, objectPath, implInterface, "ShortcutsChanged");
        sd_bus_message_append(signal, "o", session.c_str());
        appendShortcuts(signal, {{id, triggerDescription}}, {});
        sd_bus_send(bus, signal, nullptr);
        sd_bus_message_unref(signal);
    });
}

PortalFrontEnd::PortalFrontEnd(const std::string& busAddress, const std::filesystem::path& folder,
                               const std::optional<std::string>& knownApp)
    : folder_(folder) {
    // Stops with problem_ set when the front end binary is missing, leaving program_ null.
    if (!std::filesystem::exists(path)) {
        problem_ = std::string(path) + " is missing (xdg-desktop-portal; scripts/install-deps.sh installs it)";
        return;
    }
    auto portals = folder_ / "portals";
    std::filesystem::create_directories(portals);
    // The portal file names backendBusName and UseIn=testDesktop; together with
    // XDG_CURRENT_DESKTOP below, it makes the front end use this backend for GlobalShortcuts.
    std::ofstream(portals / "kestrotest.portal") << "[portal]\nDBusName=" << backendBusName
                                                 << "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn="
                                                 << testDesktop << "\n";
    std::map<std::string, std::string> environment{{"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                                   {"XDG_DESKTOP_PORTAL_DIR", portals.string()},
                                                   {"XDG_CURRENT_DESKTOP", testDesktop},
                                                   {"GIO_USE_VFS", "local"}};
    if (knownApp) {
        // GLib takes an entry only when its Exec names a program that exists.
        auto applications = folder_ / "data" / "applications";
        std::filesystem::create_directories(applications);
        std::ofstream(applications / (*knownApp + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Kestro\nExec=true\n";
        // XDG_DATA_HOME is set only for a known app, pointing the lookup at folder_/data where the
        // entry was written.
        environment["XDG_DATA_HOME"] = (folder_ / "data").string();
    }
    // --replace lets this front end take over from a running instance; its output goes to
    // portal.log, which log() reads.
    program_ = std::make_unique<Program>(std::vector<std::string>{path, "--verbose", "--replace"}, environment,
                                         folder_ / "portal.log");
    BusService probe(busAddress);
    bool owned = false;
    // Polls for the front end's bus name up to 250 times at 20 ms, about 5 s, before reporting a
    // failed start with its log.
    for (int i = 0; i < 250 && !owned; ++i) {
        owned = probe.hasOwner("org.freedesktop.portal.Desktop");
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!owned) {
        problem_ = "the portal front end did not start:\n" + log();
        return;
    }
    // The front end exports the interface only when a backend of the desktop offers it.
    int version = 0;
    probe.run([&](sd_bus* bus) {
        sd_bus_get_property_trivial(bus, "org.freedesktop.portal.Desktop", objectPath,
                                    "org.freedesktop.portal.GlobalShortcuts", "version", nullptr, 'u', &version);
    });
    // version stays 0 when the property read fails, and that is taken as the interface being
    // absent.
    if (version == 0) problem_ = "the portal front end offers no global shortcuts:\n" + log();
}

}  // namespace wayland_test
