/*
 * Checks the former id's launcher entry and autostart entry one after the other, removes each that
 * the application wrote, and collects the paths actually removed.
 */
#include "platform/desktop/former_entries.hpp"

#include <string>
#include <system_error>

#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/login_item.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

bool endsWithLoginArgument(const std::string& exec) {
    // Trailing blanks are skipped first, so a blank at the end of Exec does not hide the last
    // word.
    auto end = exec.find_last_not_of(" \t");
    if (end == std::string::npos) return false;
    auto start = exec.find_last_of(" \t", end);
    // The last word must match exactly; an Exec of a single word has no blank before it and gives
    // false.
    return start != std::string::npos && exec.substr(start + 1, end - start) == launchedAtLoginArgument;
}

// Removes `entry` when it is a plain file Kestro wrote (an autostart entry: one it wrote for a
// launch at login).
bool removeIf(const fs::path& entry, bool autostart) {
    std::error_code error;
    // symlink_status does not follow links, so a link, a missing file or any other non-regular
    // file is left alone.
    if (fs::symlink_status(entry, error).type() != fs::file_type::regular) return false;
    auto read = readDesktopEntryProgram(entry);
    if (!read) return false;
    // A launcher entry counts only by the generated key; an autostart entry also counts when its
    // Exec ends with the login argument.
    bool ours = read->generated || (autostart && endsWithLoginArgument(read->exec));
    // A failed removal returns false without throwing, so that path is not reported as removed.
    return ours && fs::remove(entry, error);
}

}  // namespace

std::vector<fs::path> removeFormerEntries(const fs::path& launcherFolder, const fs::path& autostartFolder) {
    const std::string name = std::string(formerApplicationId) + ".desktop";
    std::vector<fs::path> removed;
    if (removeIf(launcherFolder / name, false)) removed.push_back(launcherFolder / name);
    if (removeIf(autostartFolder / name, true)) removed.push_back(autostartFolder / name);
    return removed;
}

}  // namespace platform
