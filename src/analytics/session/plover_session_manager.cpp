/*
 * Keeps the process's session id with its start and last-activity times, in seconds since 1970,
 * under sessionLock_. It replaces the id once the inactivity or maximum-length thresholds have
 * passed. New ids come from TimeBasedEpochGenerator::v7. App lifecycle callbacks touch the session
 * on each foreground or background switch and record the background state. That state decides
 * whether an expired session is replaced or cleared. Under the SDK name "plover-react-native",
 * start, end, reset, touch and lazy creation are skipped, and getSessionId just returns the stored
 * id. Every change goes through setSessionIdWithReason, which logs the reason.
 */
#include "analytics/session/plover_session_manager.hpp"

#include <array>

#include "analytics/storage/plover_storage_manager.hpp"
#include "analytics/util/debug_log.hpp"
#include "analytics/util/time_based_epoch_generator.hpp"

namespace plover {

namespace {

// Pairs each reason with the case name used in logs and a readable raw string.
struct ReasonNames {
    SessionIDChangeReason reason;
    std::string_view caseName;
    std::string_view rawValue;
};

// rawValue() and caseName() index this array by the enum's integer value, so entries must stay in
// the enum's declaration order. A new reason needs its entry at the matching position and a larger
// size.
constexpr std::array<ReasonNames, 7> reasonNames = {{
    {SessionIDChangeReason::sessionIdEmpty, "sessionIdEmpty", "Session id was empty"},
    {SessionIDChangeReason::sessionStart, "sessionStart", "Session started"},
    {SessionIDChangeReason::sessionEnd, "sessionEnd", "Session ended"},
    {SessionIDChangeReason::sessionReset, "sessionReset", "Session was reset"},
    {SessionIDChangeReason::sessionTimeout, "sessionTimeout", "Session timed out"},
    {SessionIDChangeReason::sessionPastMaximumLength, "sessionPastMaximumLength", "Session past maximum length"},
    {SessionIDChangeReason::customSessionId, "customSessionId", "Custom session set"},
}};

// Checked on every call, since setPloverSdkName can change the name at any time.
bool embedded() { return ploverSdkName() == "plover-react-native"; }

std::string newId() { return TimeBasedEpochGenerator::v7().toString(); }

}  // namespace

std::string_view rawValue(SessionIDChangeReason reason) { return reasonNames[static_cast<std::size_t>(reason)].rawValue; }

std::string_view caseName(SessionIDChangeReason reason) { return reasonNames[static_cast<std::size_t>(reason)].caseName; }

// Linear search on the raw string; for example "Session ended" gives sessionEnd, and any unknown
// text gives nullopt.
std::optional<SessionIDChangeReason> sessionIDChangeReasonFromRawValue(std::string_view raw) {
    for (auto& names : reasonNames) {
        if (names.rawValue == raw) return names.reason;
    }
    return std::nullopt;
}

std::shared_ptr<PloverSessionManager> PloverSessionManager::shared() {
    // Never destroyed: a program may exit on one thread while another is inside the client.
    static const auto& manager = *new std::shared_ptr<PloverSessionManager>(create());
    return manager;
}

// Without a publisher, app switches never touch the session, so only callers stamp activity.
std::shared_ptr<PloverSessionManager> PloverSessionManager::create(std::shared_ptr<AppLifecyclePublishing> publisher,
                                                                   Clock clock) {
    std::shared_ptr<PloverSessionManager> manager(new PloverSessionManager(std::move(clock)));
    if (publisher) manager->observe(*publisher);
    return manager;
}

void PloverSessionManager::observe(AppLifecyclePublishing& publisher) {
    std::weak_ptr<PloverSessionManager> weak = weak_from_this();
    // The tokens are kept in members to keep both callbacks registered. The callbacks hold only a
    // weak pointer, so a dropped manager ignores them.
    didBecomeActiveToken_ = publisher.onDidBecomeActive([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->sessionLock_);
            // Only a real background-to-active switch counts; repeated active notices do nothing.
            if (!self->isAppInBackground_) return;
        }
        self->touchSession();
        std::lock_guard lock(self->sessionLock_);
        self->isAppInBackground_ = false;
    });
    didEnterBackgroundToken_ = publisher.onDidEnterBackground([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->sessionLock_);
            if (self->isAppInBackground_) return;
        }
        self->touchSession();
        std::lock_guard lock(self->sessionLock_);
        self->isAppInBackground_ = true;
    });
}

// A null `at` clears both timestamps, so no timeout or length limit applies until a dated id is
// set.
void PloverSessionManager::setSessionIdWithReason(std::optional<std::string> sessionId, std::optional<Date> at,
                                                  SessionIDChangeReason reason) {
    std::optional<double> t;
    if (at) t = secondsSince1970(*at);
    {
        std::lock_guard lock(sessionLock_);
        sessionId_ = sessionId;
        sessionStartTimestamp_ = t;
        sessionActivityTimestamp_ = t;
    }
    if (sessionId) {
        ploverLog("[Plover] New session id created " + *sessionId + " (" + std::string(caseName(reason)) + ")");
    } else {
        ploverLog("[Plover] Session id cleared - reason: (" + std::string(caseName(reason)) + ")");
    }
}

// readOnly returns the stored id unchecked. A missing id in the foreground gets a fresh one. An
// expired id is replaced in the foreground and cleared, returning nullopt, in the background.
// Reading does not stamp activity; only touchSession does.
std::optional<std::string> PloverSessionManager::getSessionId(std::optional<Date> at, bool readOnly) {
    Date when = at.value_or(clock_());
    std::optional<std::string> id;
    std::optional<double> start;
    std::optional<double> activity;
    bool background;
    {
        std::lock_guard lock(sessionLock_);
        id = sessionId_;
        start = sessionStartTimestamp_;
        activity = sessionActivityTimestamp_;
        background = isAppInBackground_;
    }
    double now = secondsSince1970(when);
    if (embedded() || readOnly) return id;
    // In the background, a missing or empty id is returned as it is and no session is started.
    if ((!id || id->empty()) && !background) {
        std::string fresh = newId();
        setSessionIdWithReason(fresh, when, SessionIDChangeReason::sessionIdEmpty);
        return fresh;
    }
    auto limitPassed = [&](SessionIDChangeReason reason) -> std::optional<std::string> {
        if (background) {
            setSessionIdWithReason(std::nullopt, std::nullopt, reason);
            return std::nullopt;
        }
        return rotateSession(false, when, reason);
    };
    // Timeout is checked first, so when both limits have passed the logged reason is
    // sessionTimeout. For example, activity at t=100 and now = 100 + sessionActivityThreshold + 1
    // takes this branch.
    if (activity && now - *activity > sessionActivityThreshold) return limitPassed(SessionIDChangeReason::sessionTimeout);
    if (start && now - *start > sessionMaxLengthThreshold) {
        return limitPassed(SessionIDChangeReason::sessionPastMaximumLength);
    }
    return id;
}

// Without force, an absent or empty id is returned unchanged, so only an existing session is
// rotated. With force, a new id is always set.
std::optional<std::string> PloverSessionManager::rotateSession(bool force, Date at, SessionIDChangeReason reason) {
    if (!force) {
        std::optional<std::string> id;
        {
            std::lock_guard lock(sessionLock_);
            id = sessionId_;
        }
        if (!id || id->empty()) return id;
    }
    std::string fresh = newId();
    setSessionIdWithReason(fresh, at, reason);
    return fresh;
}

void PloverSessionManager::startSession(std::function<void()> completion) {
    if (embedded()) return;
    setSessionIdWithReason(newId(), clock_(), SessionIDChangeReason::sessionStart);
    // completion runs synchronously on the calling thread, and not at all when embedded.
    if (completion) completion();
}

void PloverSessionManager::endSession() {
    if (embedded()) return;
    setSessionIdWithReason(std::nullopt, std::nullopt, SessionIDChangeReason::sessionEnd);
}

void PloverSessionManager::resetSession() {
    if (embedded()) return;
    setSessionIdWithReason(newId(), clock_(), SessionIDChangeReason::sessionReset);
}

void PloverSessionManager::touchSession() {
    if (embedded()) return;
    std::optional<std::string> id;
    std::optional<double> activity;
    {
        std::lock_guard lock(sessionLock_);
        id = sessionId_;
        activity = sessionActivityTimestamp_;
    }
    // Touching never creates a session; with no id nothing is stamped.
    if (!id) return;
    Date now = clock_();
    // Past the threshold, a touch rotates instead of extending. The new id gets start and activity
    // stamped with now.
    if (activity && secondsSince1970(now) - *activity > sessionActivityThreshold) {
        rotateSession(false, now, SessionIDChangeReason::sessionTimeout);
        return;
    }
    std::lock_guard lock(sessionLock_);
    sessionActivityTimestamp_ = secondsSince1970(now);
}

// Not skipped when embedded, unlike the other setters.
void PloverSessionManager::setSessionId(const std::string& sessionId) {
    setSessionIdWithReason(sessionId, clock_(), SessionIDChangeReason::customSessionId);
}

}  // namespace plover
