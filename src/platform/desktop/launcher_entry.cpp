/*
 * Finds, judges and, where needed, writes the user's launcher desktop entry. forCurrentProgram
 * gathers the data folders and PATH from the environment. firstFound looks in the user's
 * applications folder, then in each data folder in order. problem() judges only the first entry
 * found, checking Hidden, TryExec and Exec against the search path. ensure() writes a new entry in
 * the user's folder only when nothing usable is found and the file there is missing, or is one the
 * application generated and not hidden since; errors from writeDesktopEntry come back as
 * LauncherEntryError.
 */
#include "platform/desktop/launcher_entry.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/defaults/xdg_folders.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/login_item.hpp"

namespace platform {

namespace fs = std::filesystem;

LauncherEntry::LauncherEntry(std::string id, fs::path dataHome, std::vector<fs::path> dataDirs, fs::path executable,
                             std::string searchPath)
    : id_(std::move(id)),
      dataHome_(std::move(dataHome)),
      dataDirs_(std::move(dataDirs)),
      executable_(std::move(executable)),
      searchPath_(std::move(searchPath)) {}

LauncherEntry LauncherEntry::forCurrentProgram(std::string id) {
    std::vector<fs::path> dirs;
    const char* variable = std::getenv("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS falls back to the two usual folders. The trailing slashes do
    // no harm, since folders are joined with operator/.
    std::string list = variable && *variable ? variable : "/usr/local/share/:/usr/share/";
    std::size_t at = 0;
    // Looping while at <= size still visits a trailing empty entry: "/a:" yields "/a", then "" at
    // 3, then at becomes 4 and the loop ends. Empty entries are relative, so they are dropped.
    while (at <= list.size()) {
        auto end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        fs::path folder = list.substr(at, end - at);
        // Relative entries are not part of the search.
        if (folder.is_absolute()) dirs.push_back(folder);
        at = end + 1;
    }
    const char* path = std::getenv("PATH");
    // The executable comes from /proc/self/exe, or is a bare program name when that link cannot be
    // read; an unset PATH is passed on as empty.
    return LauncherEntry(std::move(id), xdgFolder("XDG_DATA_HOME", ".local/share"), std::move(dirs),
                         XdgAutostartService::currentExecutable(), path ? path : "");
}

fs::path LauncherEntry::userEntry() const { return dataHome_ / "applications" / (id_ + ".desktop"); }

fs::path LauncherEntry::firstFound() const {
    std::error_code error;
    // The user's folder comes first, so a file there hides any system entry with the same id.
    // Errors from is_regular_file, such as a missing folder, count as not found, and the search
    // goes on.
    if (fs::is_regular_file(userEntry(), error)) return userEntry();
    for (const auto& folder : dataDirs_) {
        auto candidate = folder / "applications" / (id_ + ".desktop");
        if (fs::is_regular_file(candidate, error)) return candidate;
    }
    // is_regular_file follows links, so a link to a regular file counts as found; the empty path
    // means no candidate was one.
    return {};
}

bool LauncherEntry::usable() const { return !problem(); }

// Only the first entry found is judged, so a broken entry in the user's folder is reported even
// where a system folder holds a good one.
std::optional<std::string> LauncherEntry::problem() const {
    auto found = firstFound();
    std::error_code error;
    if (found.empty()) {
        auto user = userEntry();
        // With nothing found, the user's path is examined without following links. This tells a
        // dangling link, some other non-file such as a folder, and plain absence apart.
        if (fs::is_symlink(user, error)) {
            return "it is a link to " + fs::read_symlink(user, error).string() + ", which is no file";
        }
        if (fs::exists(fs::symlink_status(user, error))) return "it is not a file";
        return "there is none";
    }
    auto entry = readDesktopEntryProgram(found);
    if (!entry) return "it cannot be read or has no [Desktop Entry] group";
    if (entry->hidden) return "it is hidden (Hidden=true), as when Kestro is removed from the menus";
    // TryExec is checked only when the entry has one, and before Exec.
    if (!entry->tryExec.empty() && !programExists(entry->tryExec, searchPath_)) {
        return "its TryExec program " + entry->tryExec + " does not exist or cannot be run";
    }
    auto program = execProgram(entry->exec);
    if (!program) return "its Exec line names no program";
    if (!programExists(*program, searchPath_)) return "its program " + *program + " does not exist or cannot be run";
    return std::nullopt;
}

LauncherEntry::Outcome LauncherEntry::ensure() const {
    // A usable entry anywhere in the search, a system one included, leaves the user's folder
    // untouched.
    if (usable()) return Outcome::found;
    auto entry = userEntry();
    std::error_code error;
    auto status = fs::symlink_status(entry, error);
    // When symlink_status fails, the type is none rather than not_found. An entry that cannot be
    // examined therefore counts as existing and, not being regular, is left alone.
    if (status.type() != fs::file_type::not_found) {
        // Only a file of the application's own, not hidden since, is written again: a link
        // (into the user's dotfiles, say) or the user's own lines stay as they are.
        bool ours = status.type() == fs::file_type::regular;
        if (ours) {
            auto read = readDesktopEntryProgram(entry);
            // generated reflects the generatedKey line written below. An entry hidden since then
            // is treated as the user's own.
            ours = read && read->generated && !read->hidden;
        }
        if (!ours) return Outcome::leftAlone;
    }
    try {
        writeDesktopEntry(
            entry, "launcher entry",
            {{"Type", "Application"},
             {"Name", "Kestro"},
             {"GenericName", "Voice Assistant"},
             {"Comment", "Tray voice assistant: start a call from the tray menu or with Control-P"},
             {"Exec", desktopExecValue(executable_.string(), {}, "a launcher entry")},
             {"Icon", "kestro"},
             {"Terminal", "false"},
             {"Categories", "Utility;"},
             {"Keywords", "voice;assistant;call;"},
             {std::string_view(generatedKey), "true"}});
    } catch (const DesktopEntryError& failed) {
        // Only DesktopEntryError is translated; other exceptions pass through unchanged.
        throw LauncherEntryError(failed.what());
    }
    return Outcome::written;
}

}  // namespace platform
