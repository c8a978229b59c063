/*
 * Runs KDE's global-shortcut daemon in a test, on a private D-Bus session bus with its own config,
 * runtime and home folders, and drives it over D-Bus. start launches the daemon and waits until it
 * owns its bus name. The query and update methods then build method calls through one shared
 * client connection, and start creates that connection. stop, or the destructor, ends the daemon.
 * Each start writes a numbered log file, and log joins all of them.
 */
#include "kde/kglobalaccel_service.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/test_runtime.hpp"

namespace kde_test {
namespace {

// Used both as the destination of every call and as the bus name whose owner start and stop wait
// on.
constexpr const char* service = "org.kde.kglobalaccel";

// Keeps only the first integer of each inner array, and skips empty arrays and zero values. For
// example, [(ai){5,0,0,0}, (ai){0,0,0,0}] gives {5}. Returns empty on a null reply or a reply that
// doesn't start with an array.
std::vector<std::int32_t> readSequences(sd_bus_message* reply) {
    std::vector<std::int32_t> keys;
    if (!reply || sd_bus_message_enter_container(reply, 'a', "(ai)") <= 0) return keys;
    while (sd_bus_message_enter_container(reply, 'r', "ai") > 0) {
        const void* data = nullptr;
        std::size_t size = 0;
        sd_bus_message_read_array(reply, 'i', &data, &size);
        if (size >= sizeof(std::int32_t) && static_cast<const std::int32_t*>(data)[0] != 0) {
            keys.push_back(static_cast<const std::int32_t*>(data)[0]);
        }
        sd_bus_message_exit_container(reply);
    }
    return keys;
}

// The first negative result stops any further appends and is returned, and the container is closed
// only when every append succeeded.
int appendId(sd_bus_message* message, const std::vector<std::string>& id) {
    int result = sd_bus_message_open_container(message, 'a', "s");
    for (const auto& part : id) {
        if (result >= 0) result = sd_bus_message_append(message, "s", part.c_str());
    }
    return result < 0 ? result : sd_bus_message_close_container(message);
}

// A missing key sends an empty list. Otherwise it sends one entry whose four-integer array holds
// the key followed by three zeros.
int appendKeys(sd_bus_message* message, std::optional<std::int32_t> key) {
    if (!key) return sd_bus_message_append(message, "a(ai)", 0u);
    return sd_bus_message_append(message, "a(ai)", 1u, 4u, *key, 0, 0, 0);
}

}  // namespace

// Returns an empty string when every prerequisite is present, otherwise a reason for skipping.
std::string KGlobalAccelService::unavailable() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no X display for KDE's shortcut service (scripts/test.sh starts Xvfb)";
    if (wayland_test::kglobalaccelProgram().empty()) {
        return "neither kglobalaccel5 nor kglobalacceld is installed (scripts/install-deps.sh installs KDE's "
               "global-shortcut daemon)";
    }
    if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) return "dbus-daemon is not installed";
    return {};
}

// Only creates folders here; the daemon is not launched until start.
KGlobalAccelService::KGlobalAccelService(const std::filesystem::path& folder)
    : folder_(folder), config_(folder / "kde-config"), bus_(folder / "kde-bus") {
    std::filesystem::create_directories(config_);
    // The runtime folder is made owner-only, as the XDG base directory spec requires for
    // XDG_RUNTIME_DIR.
    std::filesystem::create_directories(folder_ / "kde-runtime");
    ::chmod((folder_ / "kde-runtime").c_str(), 0700);
}

// The client connection is released before the daemon program.
KGlobalAccelService::~KGlobalAccelService() {
    client_.reset();
    service_.reset();
}

// Fails at once if the private bus isn't running. The counter gives each launch its own log file,
// so restarts don't overwrite earlier output.
bool KGlobalAccelService::start() {
    if (!bus_.started()) return false;
    ++starts_;
    service_ = std::make_unique<wayland_test::Program>(
        std::vector<std::string>{wayland_test::kglobalaccelProgram()},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"XDG_CONFIG_HOME", config_.string()},
                                           {"XDG_RUNTIME_DIR", (folder_ / "kde-runtime").string()},
                                           {"HOME", folder_.string()}},
        folder_ / ("kglobalaccel-" + std::to_string(starts_) + ".log"));
    // The client is made once and reused across restarts, since the bus address doesn't change.
    if (!client_) client_ = std::make_unique<wayland_test::BusService>(bus_.address());
    // Succeeds only if the daemon takes its bus name within 20 seconds.
    return support::eventually([&] { return client_->hasOwner(service); }, std::chrono::seconds(20));
}

// Waits up to 10 seconds for the bus name to lose its owner, and ignores the result. client_
// exists here because the start that set service_ created it.
void KGlobalAccelService::stop() {
    if (!service_) return;
    service_->stop();
    service_.reset();
    support::eventually([&] { return !client_->hasOwner(service); }, std::chrono::seconds(10));
}

// Reads files 1 through starts_, in launch order.
std::string KGlobalAccelService::log() const {
    std::string text;
    for (int i = 1; i <= starts_; ++i) {
        text += wayland_test::fileText(folder_ / ("kglobalaccel-" + std::to_string(i) + ".log"));
    }
    return wayland_test::kglobalaccelProgram() + " printed:\n" + text;
}

// Returns an empty list if building, sending or reading the call fails. Unref on a null message is
// a no-op, so both cleanups run on every path.
std::vector<std::int32_t> KGlobalAccelService::keys(const std::vector<std::string>& actionId) {
    std::vector<std::int32_t> keys;
    client_->run([&](sd_bus* bus) {
        sd_bus_message* reply = nullptr;
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(bus, &message, service, "/kglobalaccel", "org.kde.KGlobalAccel",
                                           "shortcutKeys") >= 0 &&
            appendId(message, actionId) >= 0 && sd_bus_call(bus, message, 0, nullptr, &reply) >= 0) {
            keys = readSequences(reply);
        }
        sd_bus_message_unref(reply);
        sd_bus_message_unref(message);
    });
    return keys;
}

// Same flow as keys, but it asks for the default shortcuts instead of the current ones.
std::vector<std::int32_t> KGlobalAccelService::defaultKeys(const std::vector<std::string>& actionId) {
    std::vector<std::int32_t> keys;
    client_->run([&](sd_bus* bus) {
        sd_bus_message* reply = nullptr;
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(bus, &message, service, "/kglobalaccel", "org.kde.KGlobalAccel",
                                           "defaultShortcutKeys") >= 0 &&
            appendId(message, actionId) >= 0 && sd_bus_call(bus, message, 0, nullptr, &reply) >= 0) {
            keys = readSequences(reply);
        }
        sd_bus_message_unref(reply);
        sd_bus_message_unref(message);
    });
    return keys;
}

// Each returned entry is one action's string list, as the daemon reports it.
std::vector<std::vector<std::string>> KGlobalAccelService::actions(const std::string& component) {
    std::vector<std::vector<std::string>> actions;
    client_->run([&](sd_bus* bus) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, service, "/kglobalaccel", "org.kde.KGlobalAccel", "allActionsForComponent",
                               nullptr, &reply, "as", 1u, component.c_str()) >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "as") > 0) {
            char** strings = nullptr;
            // read_strv allocates each string and the array itself. Both are freed here once
            // copied, and the loop ends at the array's end or on an error.
            while (sd_bus_message_read_strv(reply, &strings) > 0 && strings) {
                std::vector<std::string> id;
                for (char** s = strings; *s; ++s) {
                    id.emplace_back(*s);
                    std::free(*s);
                }
                std::free(strings);
                strings = nullptr;
                actions.push_back(id);
            }
        }
        sd_bus_message_unref(reply);
    });
    return actions;
}

bool KGlobalAccelService::isActive(const std::string& component) {
    int active = 0;
    client_->run([&](sd_bus* bus) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, service, ("/component/" + component).c_str(), "org.kde.kglobalaccel.Component",
                               "isActive", nullptr, &reply, "") >= 0) {
            // sd-bus writes a 'b' value into an int, so a failed call leaves active at 0 and the
            // result is false.
            sd_bus_message_read(reply, "b", &active);
        }
        sd_bus_message_unref(reply);
    });
    return active != 0;
}

// Passing no key sends an empty list. The reply and any failure are ignored.
void KGlobalAccelService::setForeignKeys(const std::vector<std::string>& actionId, std::optional<std::int32_t> key) {
    client_->run([&](sd_bus* bus) {
        sd_bus_message* message = nullptr;
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_call(bus, &message, service, "/kglobalaccel", "org.kde.KGlobalAccel",
                                           "setForeignShortcutKeys") >= 0 &&
            appendId(message, actionId) >= 0 && appendKeys(message, key) >= 0) {
            sd_bus_call(bus, message, 0, nullptr, &reply);
        }
        sd_bus_message_unref(reply);
        sd_bus_message_unref(message);
    });
}

void KGlobalAccelService::holdForOther(const std::string& component, const std::string& action, std::int32_t key) {
    // The id repeats the component and action pair, giving four strings.
    const std::vector<std::string> id{component, action, component, action};
    client_->run([&](sd_bus* bus) {
        // Sends doRegister first, then setShortcutKeys twice with flag values 8 and then 2, in
        // that order. Each call's result is ignored.
        for (std::uint32_t flags : {0u, 8u, 2u}) {
            sd_bus_message* message = nullptr;
            sd_bus_message* reply = nullptr;
            int result = sd_bus_message_new_method_call(bus, &message, service, "/kglobalaccel", "org.kde.KGlobalAccel",
                                                        flags == 0 ? "doRegister" : "setShortcutKeys");
            if (result >= 0) result = appendId(message, id);
            if (result >= 0 && flags != 0) result = appendKeys(message, key);
            if (result >= 0 && flags != 0) result = sd_bus_message_append(message, "u", flags);
            if (result >= 0) sd_bus_call(bus, message, 0, nullptr, &reply);
            sd_bus_message_unref(reply);
            sd_bus_message_unref(message);
        }
    });
}

// Emits the component's pressed signal from the test client's own connection, on the component's
// object path, rather than having the daemon send it.
void KGlobalAccelService::forgePress(const std::string& component, const std::string& action) {
    client_->run([&](sd_bus* bus) {
        sd_bus_emit_signal(bus, ("/component/" + component).c_str(), "org.kde.kglobalaccel.Component",
                           "globalShortcutPressed", "ssx", component.c_str(), action.c_str(), std::int64_t{1});
    });
}

// Returns the daemon's shortcut file from the private config folder.
std::string KGlobalAccelService::store() const { return wayland_test::fileText(config_ / "kglobalshortcutsrc"); }

}  // namespace kde_test
