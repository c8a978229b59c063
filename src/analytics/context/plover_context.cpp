/*
 * Gathers the application, device, OS, locale and time zone properties that go with events. The
 * static context and the SDK info are built once per PloverContext under call_once and returned by
 * reference from then on. dynamicContext is rebuilt on every call from environment variables, time
 * zone files, the stored screen size and the reachability. defaultPersonProperties copies a fixed
 * subset of the static context and adds the locale as it is now. OS name and version come first
 * from the os-release file given at construction, with uname as the fallback.
 */
#include "analytics/context/plover_context.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "analytics/storage/plover_storage_manager.hpp"

namespace plover {

namespace fs = std::filesystem;

namespace {

// KEY=value lines of os-release, quotes removed.
std::map<std::string, std::string> readOsRelease(const std::string& file) {
    // A missing or unreadable file gives an empty map. At most 200 lines are read, and a key that
    // appears twice keeps its last value.
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    for (int lines = 0; lines < 200 && std::getline(in, line); ++lines) {
        auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        // Quotes come off only when both ends match, e.g. NAME="Foo Linux" gives Foo Linux, while
        // a lone quote or mismatched pair stays as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        values[line.substr(0, equals)] = value;
    }
    return values;
}

std::optional<std::string> firstLineOf(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return std::nullopt;
    return line.substr(0, 256);
}

std::optional<std::string> zoneBelowZoneinfo(const std::string& path) {
    constexpr std::string_view marker = "zoneinfo/";
    auto at = path.find(marker);
    // Takes what follows the marker, e.g. /usr/share/zoneinfo/Europe/Berlin gives Europe/Berlin;
    // there is no result when the marker is absent or nothing follows it.
    if (at == std::string::npos || at + marker.size() >= path.size()) return std::nullopt;
    return path.substr(at + marker.size());
}

}  // namespace

ApplicationInfo ApplicationInfo::current() {
    ApplicationInfo info;
    // program_invocation_short_name is the GNU libc global holding the program's base name; only
    // the identifier is filled in here.
    info.identifier = std::string(program_invocation_short_name);
    return info;
}

std::optional<std::string> environmentLanguageCode() {
    const char* locale = nullptr;
    // The first variable that is set and not empty wins, in the order LC_ALL, LC_MESSAGES, LANG;
    // an empty variable counts as unset.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    if (!locale) return std::nullopt;
    std::string text(locale);
    // The language is the part before the first '_', '.' or '@', so "de_DE.UTF-8" gives "de"; C,
    // POSIX and any code with a non-letter give no locale.
    std::string language = text.substr(0, text.find_first_of("_.@"));
    if (language.empty() || language == "C" || language == "POSIX") return std::nullopt;
    for (char c : language) {
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) return std::nullopt;
    }
    return language;
}

std::string currentTimeZoneIdentifier() {
    // A leading ':' is dropped. An absolute path counts only when it lies below zoneinfo,
    // otherwise the lookup falls through to the files; a value such as Europe/Paris is returned as
    // it stands.
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string zone(tz);
        if (zone.front() == ':') zone.erase(0, 1);
        if (!zone.empty() && zone.front() == '/') {
            if (auto below = zoneBelowZoneinfo(zone)) return *below;
        } else if (!zone.empty()) {
            return zone;
        }
    }
    // After TZ comes the first line of /etc/timezone, then the target of the /etc/localtime link,
    // and finally "UTC".
    if (auto zone = firstLineOf("/etc/timezone")) return *zone;
    std::error_code error;
    auto target = fs::read_symlink("/etc/localtime", error);
    if (!error) {
        if (auto below = zoneBelowZoneinfo(target.string())) return *below;
    }
    return "UTC";
}

PloverContext::PloverContext(std::shared_ptr<Reachability> reachability, ApplicationInfo application,
                             std::string osReleaseFile)
    : reachability_(std::move(reachability)),
      application_(std::move(application)),
      osReleaseFile_(std::move(osReleaseFile)) {}

const Properties& PloverContext::theStaticContext() {
    // The properties are gathered on the first call only, and concurrent first callers wait for
    // it; later changes to the application info, files or host name are not seen. A name is
    // preferred to a display name.
    std::call_once(staticOnce_, [this] {
        Properties& p = staticContext_;
        if (application_.name) {
            p["$app_name"] = *application_.name;
        } else if (application_.displayName) {
            p["$app_name"] = *application_.displayName;
        }
        if (application_.version) p["$app_version"] = *application_.version;
        if (application_.build) p["$app_build"] = *application_.build;
        if (application_.identifier) p["$app_namespace"] = *application_.identifier;

        struct utsname system {};
        bool haveUname = ::uname(&system) == 0;
        if (auto vendor = firstLineOf("/sys/class/dmi/id/sys_vendor")) p["$device_manufacturer"] = *vendor;
        if (haveUname) p["$device_model"] = std::string(system.machine);
        p["$device_type"] = "Desktop";
        p["$is_emulator"] = false;
        p["$is_ios_running_on_mac"] = false;
        p["$is_mac_catalyst_app"] = false;
        char host[256] = {};
        // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte
        // stays a terminator even when the name is cut.
        if (::gethostname(host, sizeof host - 1) == 0 && host[0]) p["$device_name"] = std::string(host);

        auto release = readOsRelease(osReleaseFile_);
        // NAME from os-release wins, then uname's sysname, then "Linux"; the version is
        // VERSION_ID, else uname's release, else left out.
        if (auto name = release.find("NAME"); name != release.end() && !name->second.empty()) {
            p["$os_name"] = name->second;
        } else {
            p["$os_name"] = haveUname ? std::string(system.sysname) : std::string("Linux");
        }
        if (auto version = release.find("VERSION_ID"); version != release.end() && !version->second.empty()) {
            p["$os_version"] = version->second;
        } else if (haveUname) {
            p["$os_version"] = std::string(system.release);
        }
    });
    return staticContext_;
}

const Properties& PloverContext::theSdkInfo() {
    std::call_once(sdkOnce_, [this] {
        sdkInfo_["$lib"] = ploverSdkName();
        sdkInfo_["$lib_version"] = ploverVersion();
    });
    return sdkInfo_;
}

Properties PloverContext::dynamicContext() {
    Properties p;
    // Screen size appears only once a size has been stored, and its values go out as floats.
    if (auto size = screenSize_.get()) {
        p["$screen_width"] = static_cast<float>(size->width);
        p["$screen_height"] = static_cast<float>(size->height);
    }
    if (auto language = environmentLanguageCode()) p["$locale"] = *language;
    p["$timezone"] = currentTimeZoneIdentifier();
    // Network keys are set only when a reachability was given; cellular is always false here.
    if (reachability_) {
        p["$network_wifi"] = reachability_->connection() == Reachability::Connection::wifi;
        p["$network_cellular"] = false;
    }
    return p;
}

Properties PloverContext::defaultPersonProperties() {
    Properties p;
    const auto& fixed = theStaticContext();
    // Only keys that the static context actually holds are copied, so an absent manufacturer or OS
    // version is simply missing; the locale is read fresh on each call.
    for (const char* key : {"$app_version", "$app_build", "$os_name", "$os_version", "$device_type",
                            "$device_manufacturer", "$device_model"}) {
        if (auto found = fixed.find(key); found != fixed.end()) p[key] = found->second;
    }
    if (auto language = environmentLanguageCode()) p["$locale"] = *language;
    return p;
}

}  // namespace plover
