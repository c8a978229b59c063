#pragma once
// The arguments `kestro` takes as it starts its tray: the toolkit's own options, which the toolkit
// takes out of the list as it starts, and Kestro's --launched-at-login.

#include <optional>
#include <string_view>

namespace kestro {

// The first of argv[1], ..., argv[argc - 1] that is neither one of the toolkit's options (with its
// value, where it takes one) nor Kestro's own; none when every one is.
std::optional<std::string_view> unknownTrayArgument(int argc, const char* const* argv);

}  // namespace kestro
