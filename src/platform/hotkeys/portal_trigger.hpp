#pragma once
// Combinations written the way the desktop portal's global shortcuts take a preferred trigger:
// modifiers CTRL, ALT, SHIFT and LOGO, then the XKB keysym name of the key, joined by "+"
// ("CTRL+p", "CTRL+SHIFT+F5"). The key is the one at the combination's position on a US layout,
// the layout Carbon key codes are named after.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// None for combinations the syntax cannot say (the function modifier, a position without a key
// on a PC keyboard) or when no keymap can be compiled.
std::optional<std::string> portalTrigger(std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers);

// The same combination for people: "Control-P", "Control-Shift-F5".
std::optional<std::string> portalTriggerWords(std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers);

// Some desktops (GNOME) describe a bound trigger as a toolkit accelerator rather than in words:
// "Press <Control>p", "<Shift><Super>F5". Such a description is the key position (again on a US
// layout) and modifiers it names; none for any other text, a modifier it does not know or a key
// a US keyboard lacks.
struct PortalCombination {
    std::uint32_t carbonKeyCode = 0;
    std::uint32_t carbonModifiers = 0;
    friend bool operator==(const PortalCombination&, const PortalCombination&) = default;
};
std::optional<PortalCombination> acceleratorCombination(const std::string& description);

}  // namespace platform
