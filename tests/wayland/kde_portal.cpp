/*
 * Runs KDE's global-shortcut daemon, xdg-desktop-portal-kde and the xdg-desktop-portal front end
 * on a given bus. Each one starts only after the previous one owns its bus name, and at the end
 * the front end must report a GlobalShortcuts version. Any failure stops the constructor and
 * leaves its reason in problem_. Afterwards the methods talk to kglobalaccel directly, each
 * through a short-lived BusService, to list components and their actions or to set an action's
 * keys. opened() reads the file that the stub xdg-open appends to.
 */
#include "wayland/kde_portal.hpp"

#include "platform/desktop/application_id.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace wayland_test {
namespace {

namespace fs = std::filesystem;

// Polls every 20 ms, 500 times, giving a program about 10 s to take `name`.
bool waitForOwner(BusService& probe, const std::string& name) {
    for (int i = 0; i < 500; ++i) {
        if (probe.hasOwner(name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

KdePortal::KdePortal(const std::string& busAddress, const fs::path& folder, const fs::path& dataHome,
                     const std::string& language)
    : busAddress_(busAddress), folder_(folder) {
    // Checked first, because the programs run with QT_QPA_PLATFORM=xcb and need an X display.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        problem_ = "no X display for KDE's programs (scripts/test.sh starts Xvfb)";
        return;
    }
    const std::string kglobalaccel = kglobalaccelProgram();
    // The daemon's path tells the KDE generation, since only KDE 6's is named kglobalacceld; an
    // empty path counts as a missing daemon below.
    kde6_ = kglobalaccel.ends_with("/kglobalacceld");
    for (const std::string& program : {kglobalaccel, std::string(backend), std::string(frontEnd)}) {
        if (program.empty() || !fs::exists(program)) {
            problem_ = (program.empty() ? std::string("KDE's global-shortcut daemon") : program) +
                       " is missing (scripts/install-deps.sh installs KDE's portal backend, its global-shortcut "
                       "daemon and xdg-desktop-portal)";
            return;
        }
    }
    for (const char* name : {"config", "cache", "runtime", "bin"}) fs::create_directories(folder_ / name);
    // Made now, so that the portal watches it for the entry the application writes when it starts.
    fs::create_directories(dataHome / "applications");
    // The runtime folder is made private to its owner (0700), as the XDG base directory rules
    // require of XDG_RUNTIME_DIR.
    fs::permissions(folder_ / "runtime", fs::perms::owner_all);
    const auto stub = folder_ / "bin" / "xdg-open";
    // The stub appends all its arguments as one line to `opened`; its bin folder comes first on
    // PATH below, so this stub is found before any installed xdg-open.
    std::ofstream(stub) << "#!/bin/sh\necho \"$*\" >> '" << (folder_ / "opened").string() << "'\n";
    fs::permissions(stub, fs::perms::owner_all);

    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> environment{
        {"DBUS_SESSION_BUS_ADDRESS", busAddress},
        {"QT_QPA_PLATFORM", "xcb"},
        {"XDG_CURRENT_DESKTOP", "KDE"},
        {"XDG_CONFIG_HOME", (folder_ / "config").string()},
        {"XDG_DATA_HOME", dataHome.string()},
        {"XDG_CACHE_HOME", (folder_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
        {"PATH", (folder_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"GIO_USE_VFS", "local"},
    };
    // One probe serves all three waits and the version read.
    BusService probe(busAddress);
    kglobalaccel_ = std::make_unique<Program>(std::vector<std::string>{kglobalaccel}, environment,
                                              folder_ / "kglobalaccel.log");
    if (!waitForOwner(probe, "org.kde.kglobalaccel")) {
        problem_ = kglobalaccel + " did not start:\n" + logs();
        return;
    }
    auto backendEnvironment = environment;
    // Only the backend gets the language. "de_DE.UTF-8" gives LANG and LC_ALL "de_DE.UTF-8" and
    // LANGUAGE "de"; a value without '_' is used whole for LANGUAGE.
    if (!language.empty()) {
        backendEnvironment["LANG"] = language;
        backendEnvironment["LANGUAGE"] = language.substr(0, language.find('_'));
        backendEnvironment["LC_ALL"] = language;
    }
    backend_ = std::make_unique<Program>(std::vector<std::string>{backend}, backendEnvironment, folder_ / "backend.log");
    if (!waitForOwner(probe, "org.freedesktop.impl.portal.desktop.kde")) {
        problem_ = "xdg-desktop-portal-kde did not start:\n" + logs();
        return;
    }
    // --replace lets this front end take the portal name even if another instance holds it.
    frontEnd_ = std::make_unique<Program>(std::vector<std::string>{frontEnd, "--verbose", "--replace"}, environment,
                                          folder_ / "front-end.log");
    if (!waitForOwner(probe, "org.freedesktop.portal.Desktop")) {
        problem_ = "the portal front end did not start:\n" + logs();
        return;
    }
    std::uint32_t version = 0;
    probe.run([&](sd_bus* bus) {
        sd_bus_get_property_trivial(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                    "org.freedesktop.portal.GlobalShortcuts", "version", nullptr, 'u', &version);
    });
    // A version of 0 means that the property could not be read or the interface is absent.
    if (version == 0) problem_ = "the portal front end offers no global shortcuts with KDE's backend:\n" + logs();
}

// The front end first, KDE's programs after it.
KdePortal::~KdePortal() {
    // Stopped in the reverse of the order the constructor started them.
    frontEnd_.reset();
    backend_.reset();
    kglobalaccel_.reset();
}

std::vector<std::string> KdePortal::opened() const {
    std::vector<std::string> lines;
    // One entry per line of the file, in the order the stub wrote them.
    std::istringstream text(fileText(folder_ / "opened"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// KDE 6's component is named after the application id, and KDE 5's is the fixed "kestro".
std::string KdePortal::component() const { return kde6_ ? std::string(platform::applicationId) : "kestro"; }

std::vector<std::string> KdePortal::openedAtFirstBind() const {
    if (!kde6_) return {};
    // Only KDE 6 opens something at the first bind: a kcm_keys link naming the component.
    return {"systemsettings://kcm_keys/" + component()};
}

namespace {

// kglobalaccel's object path of a component: what D-Bus does not allow in a path becomes '_'.
std::string componentPath(const std::string& component) {
    // The first 11 characters are the "/component/" prefix and are kept. After it, anything that
    // is not a letter or digit becomes '_', so "org.example-app" gives
    // "/component/org_example_app".
    std::string path = "/component/" + component;
    for (auto i = path.begin() + 11; i != path.end(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(*i))) *i = '_';
    }
    return path;
}

}  // namespace

std::vector<std::string> KdePortal::components() {
    std::vector<std::string> names;
    BusService client(busAddress_);
    client.run([&](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // allComponents returns object paths. They are all read before any further call is made,
        // and copied, since the pointers that are read belong to the reply.
        if (sd_bus_call_method(bus, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "allComponents",
                               &error, &reply, "") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "o") > 0) {
            std::vector<std::string> paths;
            for (const char* path = nullptr; sd_bus_message_read(reply, "o", &path) > 0;) paths.emplace_back(path);
            for (const auto& path : paths) {
                char* unique = nullptr;
                sd_bus_error failure = SD_BUS_ERROR_NULL;
                // A component whose uniqueName cannot be read is listed under the last segment of
                // its path instead.
                if (sd_bus_get_property_string(bus, "org.kde.kglobalaccel", path.c_str(), "org.kde.kglobalaccel.Component",
                                               "uniqueName", &failure, &unique) >= 0) {
                    names.emplace_back(unique);
                } else {
                    names.push_back(path.substr(path.rfind('/') + 1));
                }
                // The caller owns the string that sd_bus_get_property_string allocates; free on a
                // null pointer does nothing.
                std::free(unique);
                sd_bus_error_free(&failure);
            }
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    });
    return names;
}

std::vector<std::string> KdePortal::actions(const std::string& component) {
    std::vector<std::string> names;
    BusService client(busAddress_);
    client.run([&](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // The component's name is turned into its object path here; a call that fails, as for an
        // unknown component, leaves the list empty.
        std::string path = componentPath(component);
        if (sd_bus_call_method(bus, "org.kde.kglobalaccel", path.c_str(), "org.kde.kglobalaccel.Component",
                               "shortcutNames", &error, &reply, "") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "s") > 0) {
            const char* name = nullptr;
            while (sd_bus_message_read(reply, "s", &name) > 0) names.emplace_back(name);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    });
    return names;
}

// Builds setForeignShortcut by hand: an "as" of four strings holding the component and action
// twice, then an "ai" with the keys in order. An empty key list sends an empty array. The result
// is true when kglobalaccel answered without error.
bool KdePortal::setShortcut(const std::string& component, const std::string& action, const std::vector<int>& keys) {
    int result = -1;
    BusService client(busAddress_);
    client.run([&](sd_bus* bus) {
        sd_bus_message* call = nullptr;
        sd_bus_message_new_method_call(bus, &call, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                                       "setForeignShortcut");
        sd_bus_message_append(call, "as", 4, component.c_str(), action.c_str(), component.c_str(), action.c_str());
        sd_bus_message_open_container(call, 'a', "i");
        for (int key : keys) sd_bus_message_append(call, "i", key);
        sd_bus_message_close_container(call);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // A timeout of 0 makes sd-bus use its default.
        result = sd_bus_call(bus, call, 0, &error, nullptr);
        sd_bus_error_free(&error);
        sd_bus_message_unref(call);
    });
    return result >= 0;
}

std::string KdePortal::logs() const {
    std::string text;
    for (const char* name : {"kglobalaccel.log", "backend.log", "front-end.log"}) {
        text += std::string("--- ") + name + "\n" + fileText(folder_ / name);
    }
    return text;
}

}  // namespace wayland_test
