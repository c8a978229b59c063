#pragma once
// Kestro's entries under the id it had before ("kestro"): the launcher entry it wrote for itself
// (marked X-Kestro-Generated=true) and its autostart entry (whose Exec ends with the argument that
// marks a launch at login). They are removed, so that the menu lists Kestro once and the session
// starts it once; a file of the user's own under that name, or a link, is left as it is.

#include <filesystem>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view formerApplicationId = "kestro";

// Removes <launcherFolder>/kestro.desktop and <autostartFolder>/kestro.desktop where Kestro wrote
// them; returns what was removed.
std::vector<std::filesystem::path> removeFormerEntries(const std::filesystem::path& launcherFolder,
                                                       const std::filesystem::path& autostartFolder);

}  // namespace platform
