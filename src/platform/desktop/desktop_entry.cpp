/*
 * Writes and reads the application's own desktop entries. To write one, desktopExecValue refuses
 * any path that desktopEntryUnwritable rejects, builds the Exec value with desktopExecArgument,
 * and writeDesktopEntry puts the keys under the main group and replaces the file atomically. To
 * read one, readDesktopEntryProgram collects the main group's keys. execProgram then undoes, in
 * turn, the string escapes, the Exec quoting and %%, and programExists checks the resulting path
 * or searches a PATH-style list.
 */
#include "platform/desktop/desktop_entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/defaults/atomic_file.hpp"
#include "platform/json/json.hpp"

namespace platform {
namespace {

// A longer file is read only up to this many bytes, so any keys past the cut are never seen.
constexpr std::size_t longestEntry = 64 * 1024;

std::string trim(std::string_view text) {
    // Carriage returns count as blanks, so files with CRLF line ends read like LF ones; a line of
    // only blanks becomes empty.
    auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// The string syntax of desktop entries: \s, \n, \t, \r and \\.
std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash as the last character has nothing to escape and is kept, so "a\" stays "a\".
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // An unknown escape keeps both characters ("\x" stays "\x"), so execArguments still
            // sees that backslash.
            default:
                out += '\\';
                out += value[i];
        }
    }
    return out;
}

// The arguments of an Exec value already read as a string: separated by spaces, a double-quoted
// one with \", \`, \$ and \\ inside; field codes and %% as they stand. An argument that cannot be
// read (quotes left open, an unquoted one with a character that needs quoting) is none.
std::vector<std::optional<std::string>> execArguments(std::string_view value) {
    std::vector<std::optional<std::string>> arguments;
    std::size_t at = 0;
    while (true) {
        at = value.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) return arguments;
        std::string argument;
        // Trace of `a "b c" d`: "a" ends at 1; the quoted "b c" sets at to 7; "d" runs to the end,
        // so at becomes npos and reading stops with three arguments.
        if (value[at] != '"') {
            auto end = value.find_first_of(" \t", at);
            argument = std::string(value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            at = end;
            // The argument is kept as an empty slot rather than dropped, so the positions of the
            // arguments after it stay right.
            if (argument.find_first_of("\"'\\") != std::string::npos) {
                arguments.emplace_back();
                continue;
            }
        } else {
            bool closed = false;
            std::size_t i = at + 1;
            for (; i < value.size(); ++i) {
                char c = value[i];
                // Inside quotes, a backslash takes the next character as it is; a backslash just
                // before the end of the value is kept literally.
                if (c == '\\' && i + 1 < value.size()) {
                    argument += value[++i];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    argument += c;
                }
            }
            // Quotes left open end the reading, since nothing after them can be split into
            // arguments.
            if (!closed) {
                arguments.emplace_back();
                return arguments;
            }
            at = i + 1;
        }
        arguments.emplace_back(std::move(argument));
        // at is npos when an unquoted argument ran to the end of the value.
        if (at == std::string_view::npos || at >= value.size()) return arguments;
    }
}

// A boolean value; "True" too, as hand-written entries have it.
bool isTrue(std::string value) {
    // The comparison ignores case, so "TRUE" and "True" count; anything else, including "1" or "",
    // is false.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value == "true";
}

bool isRunnableFile(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to a runnable regular file counts; access checks execute
    // permission for the real user and group.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Two layers are applied in order, Exec quoting and then string-syntax escaping. For example,
// /opt/my app/k has a space and becomes "/opt/my app/k" in quotes, while /a%b/x has no reserved
// character and becomes /a%%b/x.
std::string desktopExecArgument(const std::string& path) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string argument;
    if (path.find_first_of(reserved) == std::string::npos) {
        argument = path;
    } else {
        argument = "\"";
        for (char c : path) {
            // Inside double quotes, only these four characters take a backslash.
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    std::string value;
    // The backslashes added by quoting are doubled here too, so unescapeValue followed by
    // execArguments gives back the exact path.
    for (char c : argument) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else if (c == '\n') {
            value += "\\n";
        } else if (c == '\t') {
            value += "\\t";
        } else if (c == '\r') {
            value += "\\r";
        } else {
            value += c;
        }
    }
    return value;
}

std::string desktopExecValue(const std::string& program, std::string_view arguments, std::string_view entry) {
    auto why = desktopEntryUnwritable(program);
    // A percent sign means the path is started through env, and env reads any argument holding =
    // as an assignment, so a path with both cannot be named.
    if (!why && program.find('%') != std::string::npos && program.find('=') != std::string::npos) {
        why = "env would take a path with both % and = for a variable";
    }
    if (why) {
        std::string message = "The program " + program + " cannot be named in ";
        message += entry;
        message += ": " + *why + ".";
        throw DesktopEntryError(message);
    }
    std::string value = desktopExecArgument(program);
    // With a percent sign, the check above ensures the path has no =, so execProgram skips env and
    // takes this path as the program.
    if (program.find('%') != std::string::npos) value = "env " + value;
    if (!arguments.empty()) {
        value += ' ';
        // The arguments are appended unchanged; the caller has already put them in Exec syntax.
        value += arguments;
    }
    return value;
}

void writeDesktopEntry(const std::filesystem::path& file, std::string_view what,
                       std::initializer_list<std::pair<std::string_view, std::string>> keys) {
    // Values are joined as given; a newline in a value would start a new line in the file.
    std::string text = "[Desktop Entry]\n";
    for (const auto& [key, value] : keys) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    // Messages built step by step: one long + chain trips a false -Wrestrict at -O3.
    std::string message;
    std::error_code error;
    // Folders that already exist are not an error; only a failure to create one throws.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) {
        message = "Could not create the folder ";
        message += file.parent_path().string();
        message += " for the ";
        message += what;
        message += ": ";
        message += error.message();
        throw DesktopEntryError(message);
    }
    try {
        writeFileAtomically(file, text, 0644);
    } catch (const std::system_error& failed) {
        message = "Could not write the ";
        message += what;
        message += ' ';
        message += file.string();
        message += ": ";
        message += std::strerror(failed.code().value());
        throw DesktopEntryError(message);
    }
}

std::optional<DesktopEntryProgram> readDesktopEntryProgram(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    // The buffer is sized to the cap and then shrunk to what was read; a longer file is cut,
    // possibly in the middle of a line.
    std::string text(longestEntry, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(stream.gcount()));
    DesktopEntryProgram program;
    bool inMainGroup = false;
    bool sawMainGroup = false;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        auto line = trim(std::string_view(text).substr(at, end - at));
        at = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Each group header switches the mode: only keys between [Desktop Entry] and the next
            // header are read, and a repeated [Desktop Entry] header turns reading back on.
            inMainGroup = line == "[Desktop Entry]";
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos) continue;
        auto key = trim(std::string_view(line).substr(0, equals));
        auto value = trim(std::string_view(line).substr(equals + 1));
        // Exec is kept escaped for execProgram, while TryExec is unescaped here; for a key given
        // twice, the last one wins.
        if (key == "Exec") program.exec = value;
        if (key == "TryExec") program.tryExec = unescapeValue(value);
        if (key == "Hidden") program.hidden = isTrue(value);
        if (key == generatedKey) program.generated = isTrue(value);
    }
    // A file with no [Desktop Entry] header is not an entry, even if it has keys.
    if (!sawMainGroup) return std::nullopt;
    return program;
}

std::optional<std::string> execProgram(std::string_view exec) {
    // The layers are undone in reverse of the order desktopExecValue applied them: string escapes
    // first, then Exec quoting.
    auto arguments = execArguments(unescapeValue(exec));
    if (arguments.empty() || !arguments[0]) return std::nullopt;
    std::size_t at = 0;
    // env with assignments only: the program is the one it runs (env takes every argument with
    // an equals sign for an assignment). With options it is env itself that counts.
    if (auto& first = *arguments[0]; first == "env" || first.ends_with("/env")) {
        // Traces: in "env A=1 /k%%x -v", next stops at 2, giving /k%x; in "env -i foo", the dash
        // keeps at 0, giving env; in "env A=1", the list runs out, also giving env.
        std::size_t next = 1;
        while (next < arguments.size() && arguments[next] && arguments[next]->find('=') != std::string::npos) ++next;
        // An unreadable argument after the assignments means the program cannot be known.
        if (next < arguments.size() && !arguments[next]) return std::nullopt;
        if (next < arguments.size() && !arguments[next]->starts_with("-")) at = next;
    }
    // A literal percent sign is written %%; any other field code has no place in a program's path.
    std::string program;
    const auto& raw = *arguments[at];
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            program += raw[i];
        } else if (i + 1 < raw.size() && raw[i + 1] == '%') {
            program += '%';
            ++i;
        } else {
            // A lone percent sign or a field code, such as "%f" or a trailing "%", makes the
            // program unknown.
            return std::nullopt;
        }
    }
    // An empty quoted first argument ("") gives no program.
    if (program.empty()) return std::nullopt;
    return program;
}

std::optional<std::string> desktopEntryUnwritable(const std::string& text) {
    if (!json::isValidUtf8(text)) return "it is not valid UTF-8";
    for (unsigned char c : text) {
        // Tab, newline and carriage return are allowed because writing escapes them; other control
        // characters and DEL cannot be written at all.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            return "it holds a control character";
        }
    }
    return std::nullopt;
}

bool programExists(const std::string& program, std::string_view searchPath) {
    if (program.empty()) return false;
    // A name with a slash counts only as an absolute path; a relative one like bin/k always gives
    // false.
    if (program.find('/') != std::string::npos) return program.front() == '/' && isRunnableFile(program);
    std::size_t at = 0;
    // The <= visits the empty part after a trailing colon. Empty parts are skipped rather than
    // read as the current folder: "/usr/bin::/bin" searches only /usr/bin and /bin.
    while (at <= searchPath.size()) {
        auto end = searchPath.find(':', at);
        if (end == std::string_view::npos) end = searchPath.size();
        auto folder = std::string(searchPath.substr(at, end - at));
        if (!folder.empty() && isRunnableFile(folder + "/" + program)) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace platform
