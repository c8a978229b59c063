/*
 * Keeps one map of lifecycle callbacks per kind, keyed by increasing ids, and returns a token per
 * registration whose release removes that entry. dispatch copies the callbacks of one kind under
 * the lock and runs them outside it, through the main executor when one has been set and otherwise
 * on the calling thread. A DI container lazily hands out process-wide publishers, and that
 * container is never destroyed.
 */
#include "analytics/lifecycle/application_lifecycle_publisher.hpp"

#include <boost/asio/dispatch.hpp>

#include <vector>

#include "analytics/screen/screen_view_publisher.hpp"

namespace plover {

std::shared_ptr<BaseApplicationLifecyclePublisher> BaseApplicationLifecyclePublisher::create() {
    return std::shared_ptr<BaseApplicationLifecyclePublisher>(new BaseApplicationLifecyclePublisher());
}

// didFinishLaunching leaves the switch by break, so it and any value outside the enum both map to
// the launch callbacks.
std::map<std::uint64_t, AppLifecyclePublishing::Callback>& BaseApplicationLifecyclePublisher::callbacks(Kind kind) {
    switch (kind) {
        case Kind::didBecomeActive: return didBecomeActiveCallbacks_;
        case Kind::didEnterBackground: return didEnterBackgroundCallbacks_;
        case Kind::didFinishLaunching: break;
    }
    return didFinishLaunchingCallbacks_;
}

std::unique_ptr<RegistrationToken> BaseApplicationLifecyclePublisher::add(Kind kind, Callback callback) {
    std::uint64_t id;
    {
        std::lock_guard lock(registrationLock_);
        id = nextId_++;
        callbacks(kind).emplace(id, std::move(callback));
    }
    // The token keeps only a weak reference, so a token released after the publisher is gone does
    // nothing; weak_from_this needs the publisher owned by a shared_ptr, as create and shared
    // provide.
    std::weak_ptr<BaseApplicationLifecyclePublisher> weak = weak_from_this();
    return std::make_unique<RegistrationToken>([weak, kind, id] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->registrationLock_);
            self->callbacks(kind).erase(id);
        }
    });
}

std::unique_ptr<RegistrationToken> BaseApplicationLifecyclePublisher::onDidBecomeActive(Callback callback) {
    return add(Kind::didBecomeActive, std::move(callback));
}

std::unique_ptr<RegistrationToken> BaseApplicationLifecyclePublisher::onDidEnterBackground(Callback callback) {
    return add(Kind::didEnterBackground, std::move(callback));
}

std::unique_ptr<RegistrationToken> BaseApplicationLifecyclePublisher::onDidFinishLaunching(Callback callback) {
    return add(Kind::didFinishLaunching, std::move(callback));
}

void BaseApplicationLifecyclePublisher::setMainExecutor(boost::asio::any_io_executor main) {
    std::lock_guard lock(registrationLock_);
    main_ = std::move(main);
}

void BaseApplicationLifecyclePublisher::dispatch(Kind kind) {
    // Copying under the lock and calling after it lets a callback register or release tokens
    // without deadlocking; a callback removed after the copy may still run this once.
    std::vector<Callback> toCall;
    std::optional<boost::asio::any_io_executor> main;
    {
        std::lock_guard lock(registrationLock_);
        for (auto& [id, callback] : callbacks(kind)) toCall.push_back(callback);
        main = main_;
    }
    for (auto& callback : toCall) {
        if (main) {
            // boost::asio::dispatch may run the callback at once when already inside the executor,
            // and otherwise queues it there.
            boost::asio::dispatch(*main, callback);
        } else {
            callback();
        }
    }
}

std::shared_ptr<ApplicationLifecyclePublisher> ApplicationLifecyclePublisher::shared() {
    // A function-local static, so the shared publisher is created once even with concurrent first
    // calls.
    static std::shared_ptr<ApplicationLifecyclePublisher> publisher(new ApplicationLifecyclePublisher());
    return publisher;
}

namespace DI {

std::shared_ptr<AppLifecyclePublishing> Container::appLifecyclePublisher() {
    std::lock_guard lock(mutex_);
    // Filled on first request under the mutex and kept from then on, so every caller gets the same
    // publisher.
    if (!appLifecyclePublisher_) appLifecyclePublisher_ = ApplicationLifecyclePublisher::shared();
    return appLifecyclePublisher_;
}

std::shared_ptr<ScreenViewPublishing> Container::screenViewPublisher() {
    std::lock_guard lock(mutex_);
    if (!screenViewPublisher_) screenViewPublisher_ = ApplicationScreenViewPublisher::shared();
    return screenViewPublisher_;
}

Container& main() {
    // Never destroyed: a program may exit on one thread while another is inside the client.
    static auto& container = *new Container;
    return container;
}

}  // namespace DI

}  // namespace plover
