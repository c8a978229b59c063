#pragma once
// The name the desktop knows Kestro by: the portal's application id, the launcher entry's and the
// autostart entry's file name (with ".desktop"), and Qt's desktop file name. GNOME takes only a
// reverse-DNS id with at least one dot. The install step reads the id from this line.

#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view applicationId = "app.kestro.Kestro";

// "<application id>.desktop".
inline std::string applicationEntryName() { return std::string(applicationId) + ".desktop"; }

}  // namespace platform
