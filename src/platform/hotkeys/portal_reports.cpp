/*
 * Turns the desktop portal's answers about global shortcuts into text for the user: whole reports
 * with a summary and a body, and shorter reason phrases. The phrase functions (endedWithout,
 * noSessionNamed, notBoundBecause, notRegistered) give a reason that the report builders take as
 * their message or reason argument. For example, notBoundBecause(1) becomes the reason inside
 * notBound's body. meansNoRegistry only sorts D-Bus error names and builds no text.
 */
#include "platform/hotkeys/portal_reports.hpp"

#include "platform/desktop/application_id.hpp"

namespace platform::portal {

Report sessionRefused(const std::string& errorName, const std::string& errorMessage) {
    // The message is preferred; the error name stands in only when the message is empty.
    std::string reason = errorMessage.empty() ? errorName : errorMessage;
    Report report;
    report.summary = "Global shortcuts are not available";
    report.body = "The desktop portal refused a shortcut session for Kestro: " + reason + ". ";
    // Matched case-sensitively and only against the message, so an empty message, where the name
    // became the reason, never adds the launcher hint.
    if (errorMessage.find("app id") != std::string::npos || errorMessage.find("App info") != std::string::npos) {
        report.body +=
            "It needs the launcher entry " + applicationEntryName() +
            " where it looks for applications ("
            "$XDG_DATA_HOME/applications or $XDG_DATA_DIRS/applications) with a program that exists. ";
    }
    report.body += "Until then, start and end calls from Kestro's menu in the panel; Kestro asks again later and "
                   "when the portal restarts.";
    return report;
}

std::string endedWithout(std::uint32_t responseCode) {
    // Only code 1 reads as a cancellation; 0, 2 or any other code reads as the desktop ending the
    // request.
    if (responseCode == 1) return "the request was cancelled on the desktop";
    return "the desktop ended the request without opening one";
}

std::string noSessionNamed() { return "its answer did not say which session it opened"; }

std::string unassigned(const std::vector<std::string>& descriptions) {
    std::string names;
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        // Joins with commas and a final "and": three descriptions a, b, c give "\"a\", \"b\" and
        // \"c\"", and a single one gets no separator.
        if (i > 0) names += i + 1 == descriptions.size() ? " and " : ", ";
        names += "\"" + descriptions[i] + "\"";
    }
    return "The desktop assigned no keys to " + names +
           "; its keyboard shortcut settings can assign them to Kestro.";
}

Report notBound(const std::vector<UnboundShortcut>& shortcuts, const std::string& reason) {
    std::string keys;
    for (std::size_t i = 0; i < shortcuts.size(); ++i) {
        if (i > 0) keys += i + 1 == shortcuts.size() ? " and " : ", ";
        // An unbound shortcut with no offered keys is written as "a key", e.g. "a key for
        // \"Start\" and Control-E for \"End\"".
        keys += shortcuts[i].keys.empty() ? "a key" : shortcuts[i].keys;
        keys += " for \"" + shortcuts[i].description + "\"";
    }
    Report report;
    report.summary = "Global shortcuts are not available";
    report.body =
        "The desktop did not bind " + keys + ": " + reason +
        ". Its keyboard shortcut settings can set keys for Kestro; until then, start and end calls from "
        "Kestro's menu in the panel.";
    return report;
}

std::string notBoundBecause(std::uint32_t responseCode) {
    if (responseCode == 1) return "the request was cancelled on the desktop";
    // Code 0 is a successful answer, so the listed shortcuts were simply missing from the bound
    // ones.
    if (responseCode == 0) return "the desktop left them out of its answer";
    return "the desktop refused the request";
}

std::string notRegistered(const std::string& applicationId, const std::string& errorMessage) {
    return "The desktop portal did not accept the application id \"" + applicationId + "\": " + errorMessage;
}

Report launcherEntryUnusable(const std::string& entry, const std::string& reason) {
    Report report;
    report.summary = "Global shortcuts are not available";
    report.body = "The desktop portal knows Kestro by its launcher entry " + entry + ", which it cannot use: " + reason +
                  ". Kestro leaves the user's own entry as it is: make it start Kestro and not hide it, or delete it "
                  "and Kestro writes its own at the next start.";
    return report;
}

bool meansNoRegistry(const std::string& errorName) {
    // Exact comparison with four standard D-Bus error names; any other name, including other D-Bus
    // errors, returns false.
    return errorName == "org.freedesktop.DBus.Error.UnknownMethod" ||
           errorName == "org.freedesktop.DBus.Error.UnknownInterface" ||
           errorName == "org.freedesktop.DBus.Error.UnknownObject" ||
           errorName == "org.freedesktop.DBus.Error.ServiceUnknown";
}

}  // namespace platform::portal
