/*
 * Finds the backend's base URL, reads the stored bearer credential, and checks and stores a new
 * one. The URL comes from the environment first, then the user defaults, then the compiled-in
 * default. A new credential is first trimmed of leading and trailing ASCII and Unicode white space
 * (handled as UTF-8 bytes, one whole character at a time). It is then refused when empty, when it
 * holds control bytes or when it is malformed UTF-8, and only then written to the settings file.
 * Every refusal or storage failure comes back as a CredentialError.
 */
#include "app/backend_config.hpp"

#include <cstdlib>
#include <iterator>

#include "platform/defaults/user_defaults.hpp"
#include "platform/json/json.hpp"

namespace kestro {

namespace {

// An empty string becomes "/".
std::string withTrailingSlash(std::string url) {
    if (url.empty() || url.back() != '/') url.push_back('/');
    return url;
}

// Length of the white-space or line-break character starting at `at` (0 if there is none):
// ASCII white space, and the Unicode spaces and separators as UTF-8.
std::size_t spaceLength(std::string_view text, std::size_t at) {
    // `at` must be below text.size(); both callers keep it so. '\t' through '\r' covers tab, line
    // feed, vertical tab, form feed and carriage return.
    unsigned char first = static_cast<unsigned char>(text[at]);
    if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
    auto rest = text.substr(at);
    // Each entry is the UTF-8 encoding of one space character, so the result is its byte count: 2
    // for U+00A0, 3 for U+3000.
    for (std::string_view space : {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                   "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
                                   "\u202F", "\u205F", "\u3000"}) {
        if (rest.substr(0, space.size()) == space) return space.size();
    }
    return 0;
}

// Start of the UTF-8 character that ends just before `end`.
std::size_t characterStart(std::string_view text, std::size_t end) {
    // `end` must be at least 1. The loop steps back over continuation bytes (10xxxxxx) to the byte
    // that starts the character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

}  // namespace

std::string backendBaseURL(const platform::UserDefaults& defaults) {
    // An empty variable counts as unset, so the stored URL or the default is used.
    if (const char* fromEnvironment = std::getenv(std::string(backendURLVariable).c_str());
        fromEnvironment && *fromEnvironment) {
        return withTrailingSlash(fromEnvironment);
    }
    if (auto stored = defaults.string(std::string(backendURLKey)); stored && !stored->empty()) {
        return withTrailingSlash(*stored);
    }
    return std::string(defaultBackendBaseURL);
}

std::optional<std::string> storedCredential(const platform::UserDefaults& defaults) {
    auto credential = defaults.string(std::string(credentialKey));
    // A credential with a control character is refused here as well, so a value written by other
    // means still cannot reach a header.
    if (!credential || containsControlCharacter(*credential)) return std::nullopt;
    return credential;
}

std::string trimWhitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto length = spaceLength(text, begin);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    // Trailing spaces are removed one whole character at a time. For "key" followed by U+00A0
    // (bytes C2 A0, end 5), characterStart gives 3 and spaceLength(3) is 2 == 5-3, so end becomes
    // 3. The start < begin check stops the scan at the already-trimmed front.
    while (end > begin) {
        auto start = characterStart(text, end);
        if (start < begin || spaceLength(text, start) != end - start) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool containsControlCharacter(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass, so UTF-8 text is allowed, while a tab or a line break inside
        // the text counts as control.
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

bool isValidUTF8(std::string_view text) { return platform::json::isValidUtf8(text); }

void storeCredentialFromStream(std::istream& in, platform::UserDefaults& defaults) {
    // It reads to end of stream, trailing line break included; trimWhitespace removes it.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    storeCredential(text, defaults);
}

void storeCredential(std::string_view text, platform::UserDefaults& defaults) {
    std::string credential = trimWhitespace(text);
    // Input made only of white space also ends here.
    if (credential.empty()) throw CredentialError("No credential was given on standard input.");
    // The check runs after trimming, so only a line break inside the text (e.g. "a\nb") is
    // refused.
    if (containsControlCharacter(credential) || !isValidUTF8(credential)) {
        throw CredentialError("The credential must be one line of text without control characters.");
    }
    // Stored means on disk: a key kept in memory only would go with the command.
    try {
        // Any std::exception from the write becomes a CredentialError that keeps its message.
        defaults.setInFile(std::string(credentialKey), credential);
    } catch (const std::exception& error) {
        throw CredentialError(std::string("The credential was not stored: ") + error.what() + ".");
    }
}

}  // namespace kestro
