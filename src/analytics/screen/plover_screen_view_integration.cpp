/*
 * Forwards screen names from a ScreenViewPublishing source to one PloverSDK as screen events, only
 * while that SDK's config has captureScreenViews set. A process-wide flag in
 * ScreenViewProcessState lets one integration be installed at a time. install() claims the flag,
 * keeps the SDK as a weak reference and registers the callback through start(). uninstall() undoes
 * these steps in reverse order. The registration lives as long as the token it returns, so
 * dropping the token unregisters.
 */
#include "analytics/screen/plover_screen_view_integration.hpp"

#include "analytics/util/debug_log.hpp"
#include "analytics/util/internal_plover_error.hpp"

namespace plover {

ScreenViewProcessState& ScreenViewProcessState::process() {
    // Never destroyed: a program may exit on one thread while another is inside the client.
    static auto& state = *new ScreenViewProcessState;
    return state;
}

// Built straight into a shared_ptr so weak_from_this() in start() yields a pointer that can lock;
// otherwise the callback would never reach screenViewed.
std::shared_ptr<PloverScreenViewIntegration> PloverScreenViewIntegration::create(
    std::shared_ptr<ScreenViewPublishing> publisher, ScreenViewProcessState& state) {
    return std::shared_ptr<PloverScreenViewIntegration>(new PloverScreenViewIntegration(std::move(publisher), state));
}

void PloverScreenViewIntegration::install(const std::shared_ptr<PloverSDK>& plover) {
    {
        std::lock_guard lock(state_.integrationInstalledLock);
        // On this throw, installed_ stays false, so this integration's uninstall() returns early
        // and leaves the other integration's flag alone.
        if (state_.integrationInstalled) {
            throw InternalPloverError("Autocapture integration already installed to another PloverSDK instance.");
        }
        state_.integrationInstalled = true;
    }
    {
        std::lock_guard lock(lock_);
        plover_ = plover;
        installed_ = true;
    }
    // start() takes lock_ itself, so it runs only after the block above has released it.
    start();
}

void PloverScreenViewIntegration::uninstall(const std::shared_ptr<PloverSDK>& plover) {
    {
        std::lock_guard lock(lock_);
        // One that never installed does not own the process flag: clearing it would let a second
        // integration install beside the one that does.
        if (!installed_) return;
        auto current = plover_.lock();
        // A different SDK is ignored. An expired one (current is null, as when the SDK is being
        // destroyed) still uninstalls.
        if (current && current != plover) return;
        plover_.reset();
        installed_ = false;
    }
    // Unregisters before freeing the process flag, so a newly installed integration never overlaps
    // with this callback.
    stop();
    std::lock_guard lock(state_.integrationInstalledLock);
    state_.integrationInstalled = false;
}

void PloverScreenViewIntegration::start() {
    std::weak_ptr<PloverScreenViewIntegration> weak = weak_from_this();
    auto token = publisher_->registerCallback([weak](const std::string& screenName) {
        if (auto self = weak.lock()) self->screenViewed(screenName);
    });
    std::unique_ptr<RegistrationToken> previous;
    {
        std::lock_guard lock(lock_);
        // Any earlier token moves into previous and is destroyed after the lock is dropped.
        previous = std::exchange(screenViewToken_, std::move(token));
    }
    // Released here, outside the lock: releasing takes the publisher's lock.
}

void PloverScreenViewIntegration::stop() {
    std::unique_ptr<RegistrationToken> token;
    {
        std::lock_guard lock(lock_);
        // The token dies at the end of this function, after lock_ has been released.
        token = std::move(screenViewToken_);
    }
}

void PloverScreenViewIntegration::screenViewed(const std::string& screenName) {
    std::shared_ptr<PloverSDK> plover;
    {
        std::lock_guard lock(lock_);
        plover = plover_.lock();
    }
    // Screen names that arrive after uninstall, or after the SDK is gone, are dropped.
    if (!plover) return;
    if (plover->config()->captureScreenViews) {
        plover->screen(screenName, std::nullopt);
    } else {
        ploverLog("[Plover] Skipping $screen event - captureScreenViews is disabled in configuration");
    }
}

}  // namespace plover
