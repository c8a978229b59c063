/*
 * Converts between a Carbon key code with a modifier mask and the portal's textual triggers, using
 * one US-layout xkb keymap compiled on first use. portalTrigger maps the code to an XKB key name,
 * finds that key in the keymap, and names its unshifted keysym after the modifier words.
 * portalTriggerWords reformats that trigger for display. acceleratorCombination goes the other
 * way: it parses toolkit accelerator text into modifiers and a keysym, then searches the keymap
 * for a key typing that keysym and maps the key's XKB name back to a Carbon code.
 */
#include "platform/hotkeys/portal_trigger.hpp"

#include <xkbcommon/xkbcommon.h>

#include <cctype>
#include <memory>
#include <string_view>

#include "platform/hotkeys/carbon_key_names.hpp"
#include "platform/hotkeys/hot_key_backend.hpp"

namespace platform {
namespace {

using Keymap = std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>;

// Built once through a function-local static. If the context or the keymap cannot be created, it
// stays null for the life of the process, and every caller then returns nullopt.
xkb_keymap* usKeymap() {
    static Keymap keymap = [] {
        std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                           xkb_context_unref);
        // Rules, model and variant stay null, so xkbcommon fills in its defaults; only the layout
        // is fixed.
        xkb_rule_names names{};
        names.layout = "us";
        return Keymap(context ? xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr,
                      xkb_keymap_unref);
    }();
    return keymap.get();
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127; only ASCII letters
    // change.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Names are compared case-insensitively: "<Primary>" counts as control and "<Mod4>" as command.
std::optional<std::uint32_t> acceleratorModifier(std::string_view name) {
    auto lower = lowercase(name);
    if (lower == "control" || lower == "ctrl" || lower == "ctl" || lower == "primary") return carbonControl;
    if (lower == "shift" || lower == "shft") return carbonShift;
    if (lower == "alt" || lower == "mod1") return carbonOption;
    if (lower == "super" || lower == "meta" || lower == "hyper" || lower == "mod4") return carbonCommand;
    return std::nullopt;
}

// The key of the US layout that types `keysym` (its first level before its second).
std::optional<std::int64_t> keyTyping(xkb_keysym_t keysym) {
    xkb_keymap* keymap = usKeymap();
    if (!keymap) return std::nullopt;
    // Level 0 of every key is searched before level 1, so an unshifted key wins. For example, "1"
    // is found on the digit key at level 0, and "exclam" only at level 1 of that same key. Only
    // layout 0 is searched, and a key with several keysyms on one level is skipped.
    for (xkb_level_index_t level = 0; level < 2; ++level) {
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap);
             ++key) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms) != 1 || syms[0] != keysym)
                continue;
            const char* name = xkb_keymap_key_get_name(keymap, key);
            if (!name) continue;
            // A key with no Carbon counterpart does not end the search; the next key is tried.
            if (auto code = carbonKeyCodeForXkbName(name)) return code;
        }
    }
    return std::nullopt;
}

}  // namespace

// Splits the portalTrigger text on '+': every part before the last is a modifier word, and the
// last is the keysym name. "CTRL+SHIFT+p" becomes "Control-Shift-P". A one-character key is
// uppercased, while longer names stay as they are, so "CTRL+F5" becomes "Control-F5".
std::optional<std::string> portalTriggerWords(std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers) {
    auto trigger = portalTrigger(carbonKeyCode, carbonModifiers);
    if (!trigger) return std::nullopt;
    std::string words;
    std::size_t start = 0;
    while (true) {
        auto end = trigger->find('+', start);
        std::string part = trigger->substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) {
            if (part.size() == 1)
                part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
            return words + part;
        }
        if (part == "CTRL") words += "Control-";
        if (part == "ALT") words += "Alt-";
        if (part == "SHIFT") words += "Shift-";
        if (part == "LOGO") words += "Super-";
        start = end + 1;
    }
}

std::optional<PortalCombination> acceleratorCombination(const std::string& description) {
    std::string_view text = description;
    constexpr std::string_view press = "Press ";
    bool pressed = text.starts_with(press);
    if (pressed) text.remove_prefix(press.size());
    // Without the "Press " prefix, the text must start with a modifier in angle brackets; any
    // other wording is not an accelerator.
    if (!pressed && !text.starts_with('<')) return std::nullopt;
    PortalCombination combination;
    while (text.starts_with('<')) {
        auto close = text.find('>');
        if (close == std::string_view::npos) return std::nullopt;
        auto modifier = acceleratorModifier(text.substr(1, close - 1));
        if (!modifier) return std::nullopt;
        combination.carbonModifiers |= *modifier;
        text.remove_prefix(close + 1);
    }
    // The key name left after the modifiers must be non-empty and hold no space, bracket, '+' or
    // ','. For example, "Press <Control>p" leaves "p" with carbonControl set.
    if (text.empty() || text.find_first_of(" <>+,") != std::string_view::npos) return std::nullopt;
    std::string name(text);
    xkb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    // The case-insensitive retry accepts names spelled in another case, such as "f5" for F5.
    if (keysym == XKB_KEY_NoSymbol) keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    auto code = keyTyping(keysym);
    // The Carbon modifiers come only from the bracketed names, never from the level at which the
    // key was found.
    if (!code) code = keyTyping(xkb_keysym_to_lower(keysym));
    if (!code) return std::nullopt;
    combination.carbonKeyCode = static_cast<std::uint32_t>(*code);
    return combination;
}

std::optional<std::string> portalTrigger(std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers) {
    constexpr std::uint32_t known = carbonCommand | carbonShift | carbonOption | carbonControl;
    // Any bit outside the four known modifiers, such as the function modifier, makes the
    // combination unsayable.
    if (carbonModifiers & ~known) return std::nullopt;
    auto name = xkbKeyName(carbonKeyCode);
    xkb_keymap* keymap = usKeymap();
    if (!name || !keymap) return std::nullopt;
    xkb_keycode_t key = xkb_keymap_key_by_name(keymap, std::string(*name).c_str());
    if (key == XKB_KEYCODE_INVALID) return std::nullopt;
    const xkb_keysym_t* syms = nullptr;
    // Only the level-0 keysym is named, so a shifted combination still names the unshifted key:
    // Shift with the P position gives "SHIFT+p".
    if (xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &syms) != 1) return std::nullopt;
    char keysym[64];
    if (xkb_keysym_get_name(syms[0], keysym, sizeof keysym) <= 0) return std::nullopt;

    std::string trigger;
    // The modifier order is fixed (CTRL, ALT, SHIFT, LOGO) whatever order the bits are in;
    // carbonOption is written ALT and carbonCommand LOGO.
    if (carbonModifiers & carbonControl) trigger += "CTRL+";
    if (carbonModifiers & carbonOption) trigger += "ALT+";
    if (carbonModifiers & carbonShift) trigger += "SHIFT+";
    if (carbonModifiers & carbonCommand) trigger += "LOGO+";
    return trigger + keysym;
}

}  // namespace platform
