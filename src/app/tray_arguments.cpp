#include "app/tray_arguments.hpp"

#include <algorithm>
#include <array>

#include "platform/desktop/login_item.hpp"

namespace kestro {

namespace {

// Qt's options (its application classes' and its X11 platform's), each given with one dash or two.
// Those that take the next argument as their value:
constexpr std::array<std::string_view, 16> optionsWithValue{
    "platform",    "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "style",  "stylesheet",
    "display",     "geometry",           "title",         "icon",   "name",
    "visual"};
// Those that stand alone:
constexpr std::array<std::string_view, 5> optionsAlone{"reverse", "widgetcount", "testability", "nograb",
                                                       "dograb"};
// Those whose value follows an "=" in the same argument:
constexpr std::array<std::string_view, 3> optionsJoined{"style=", "stylesheet=", "qmljsdebugger="};

template <std::size_t size>
bool listed(const std::array<std::string_view, size>& options, std::string_view option) {
    return std::find(options.begin(), options.end(), option) != options.end();
}

}  // namespace

std::optional<std::string_view> unknownTrayArgument(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == platform::launchedAtLoginArgument) continue;
        std::string_view option = argument;
        if (option.substr(0, 2) == "--") {
            option.remove_prefix(2);
        } else if (option.substr(0, 1) == "-") {
            option.remove_prefix(1);
        } else {
            return argument;
        }
        if (listed(optionsWithValue, option)) {
            ++i;
        } else if (!listed(optionsAlone, option) &&
                   std::none_of(
                       optionsJoined.begin(), optionsJoined.end(), [option](std::string_view joined) {
                           return option.size() > joined.size() && option.substr(0, joined.size()) == joined;
                       })) {
            return argument;
        }
    }
    return std::nullopt;
}

}  // namespace kestro
