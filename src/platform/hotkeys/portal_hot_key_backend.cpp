/*
 * Implements the portal hot-key backend: each public method reads or writes a shared State, and in
 * fallback mode most of them forward to the fallback backend instead. State issues every sd-bus
 * call and signal match as a Pending entry tagged with the current generation; replies arrive
 * through onMessage and go to State::handle. Retired entries are parked and their slots are
 * released later in a task posted to the main executor. Posted tasks hold a weak pointer, so they
 * do nothing once the state is gone. A restart bumps the generation, drops stale entries and
 * registers anew.
 */
#include "platform/hotkeys/portal_hot_key_backend.hpp"

#include "platform/hotkeys/portal_backend_state.hpp"
#include "platform/hotkeys/portal_trigger.hpp"
#include "platform/hotkeys/xcb_hot_key_backend.hpp"

namespace asio = boost::asio;

namespace platform {

using namespace portal_detail;

// Pending entries are let go outside sd-bus's callbacks (one of them may be running).
void PortalHotKeyBackend::State::retire(Pending* entry) {
    // Entries are matched by pointer, and one that is already retired is not found, so retiring
    // the same entry twice does nothing.
    auto found = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.get() == entry; });
    if (found == pending.end()) return;
    // Moving the entry to retired keeps the Pending alive, because sd-bus may still be running a
    // callback that holds it as userdata.
    retired.push_back(std::move(*found));
    pending.erase(found);
    // One posted cleanup covers every entry retired before it runs.
    if (cleanupPosted) return;
    cleanupPosted = true;
    asio::post(mainExecutor, [weak = weak] {
        auto self = weak.lock();
        if (!self) return;
        // The flag is cleared before the loop, so any retirement after this point posts a new
        // cleanup.
        self->cleanupPosted = false;
        for (auto& entry : self->retired) sd_bus_slot_unref(entry->slot);
        self->retired.clear();
    });
}

void PortalHotKeyBackend::State::retireOlderThan(std::uint64_t current) {
    // Pointers are collected first because retire erases from pending, which would invalidate this
    // loop's iterators.
    std::vector<Pending*> old;
    for (auto& entry : pending) {
        // A session still being created is kept listened to, so that it can be closed.
        if (!lasting(entry->step) && entry->step != Step::sessionResponse && entry->generation < current) {
            old.push_back(entry.get());
        }
    }
    for (auto* entry : old) retire(entry);
}

PortalHotKeyBackend::State::Pending* PortalHotKeyBackend::State::track(Step step) {
    // The entry records the generation at issue time and points back to this state; its slot stays
    // null until sd-bus fills it.
    pending.push_back(std::make_unique<Pending>(Pending{this, step, generation, nullptr}));
    return pending.back().get();
}

// userdata is always a Pending made by track. The handler's outcome is not passed back, and sd-bus
// is always told 0.
int PortalHotKeyBackend::State::onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* entry = static_cast<Pending*>(userdata);
    entry->state->handle(*entry, message);
    return 0;
}

void PortalHotKeyBackend::State::call(const char* interface, const char* member, Step step,
                                      const std::function<int(sd_bus_message*)>& fill) {
    sd_bus_message* message = nullptr;
    int result = sd_bus_message_new_method_call(bus->get(), &message, portal::service, portal::objectPath,
                                                interface, member);
    if (result >= 0) result = fill(message);
    // The entry is tracked even when building the message failed, so every failure goes through
    // the same retire path.
    Pending* entry = track(step);
    if (result >= 0) {
        // The time-out is given in microseconds, with a floor of 1 because sd-bus reads 0 as its
        // own default. A 25 s option gives 25000000, and a 0 option gives 1.
        auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.callTimeout).count();
        result = sd_bus_call_async(bus->get(), &entry->slot, message, onMessage, entry,
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(timeout, 1)));
    }
    sd_bus_message_unref(message);
    bus->pump();
    // Any failure in building, filling or sending retires the entry and reports the step as
    // refused by the desktop.
    if (result < 0) {
        retire(entry);
        failed(step, HotKeyStatus::refusedByDesktop);
    }
}

// Listens for a signal of the portal; request paths are listened to before the request is made.
void PortalHotKeyBackend::State::listen(const std::string& path, const char* interface, const char* member, Step step) {
    // Unlike call, a match that cannot be installed is retired without reporting a failure.
    Pending* entry = track(step);
    if (sd_bus_match_signal_async(bus->get(), &entry->slot, nullptr, path.c_str(), interface, member, onMessage,
                                  nullptr, entry) < 0) {
        retire(entry);
    }
}

std::string PortalHotKeyBackend::State::requestPath(const std::string& token) const {
    // With token "t1" the path is objectPath + "/request/" + senderElement + "/t1". senderElement
    // must already be set by becomeAvailable.
    return std::string(portal::objectPath) + "/request/" + senderElement + "/" + token;
}

void PortalHotKeyBackend::State::start() {
    // Register takes the application id and an empty string-options dictionary.
    call(portal::registryInterface, "Register", Step::registry, [&](sd_bus_message* message) {
        int result = sd_bus_message_append(message, "s", options.applicationId.c_str());
        return result < 0 ? result : portal::appendStringOptions(message, {});
    });
}

void PortalHotKeyBackend::State::probe() {
    // The version property of the shortcuts interface is read through the standard Properties
    // interface.
    call("org.freedesktop.DBus.Properties", "Get", Step::probe, [](sd_bus_message* message) {
        return sd_bus_message_append(message, "ss", portal::shortcutsInterface, "version");
    });
}

void PortalHotKeyBackend::State::becomeAvailable(sd_bus_message* reply) {
    availability = Availability::portal;
    // The reply's destination is this connection's unique name, which becomes the sender element
    // of request paths. A missing destination gives an empty string.
    const char* destination = sd_bus_message_get_destination(reply);
    senderElement = portal::senderPathElement(destination ? destination : "");
    // listening keeps the three portal signal matches from being added again when availability is
    // reached after a restart.
    if (!listening) {
        listening = true;
        for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"}) {
            listen(portal::objectPath, portal::shortcutsInterface, member, Step::signal);
        }
    }
    bus->pump();
    // Binding starts only when names are wanted; a later setNamedHotKeys reaches it through
    // postRebind.
    if (!wanted.empty()) startBinding();
}

// A new front end (a restart) knows none of the old sessions: everything is asked anew.
void PortalHotKeyBackend::State::watchPortalOwner() {
    Pending* entry = track(Step::ownerChange);
    // The match filters on the bus driver as sender, so only the driver's owner changes arrive
    // here.
    if (sd_bus_match_signal_async(bus->get(), &entry->slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameOwnerChanged", onMessage, nullptr, entry) < 0) {
        retire(entry);
    }
    bus->pump();
}

void PortalHotKeyBackend::State::ownerChanged(sd_bus_message* message) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // A message that cannot be read, or that has a null name or new owner, is ignored.
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || !name || !after) return;
    // Only a non-empty new owner of the portal service counts, and only while the portal is in
    // use. Losing the owner, or a change while probing or in fallback, changes nothing.
    if (std::string(name) != portal::service || !*after || availability != Availability::portal) return;
    restart();
}

void PortalHotKeyBackend::State::restart() {
    // Raising the generation makes every older non-lasting request, except a session still being
    // created, stale before start issues new ones.
    ++generation;
    registryWaited = std::chrono::milliseconds(0);
    retireOlderThan(generation);
    // Clearing the session handle and the binding makes the next startBinding create a new
    // session.
    sessionHandle.clear();
    creating = false;
    binding.clear();
    start();
}

// No portal with global shortcuts: said once, and the fallback takes every registration.
void PortalHotKeyBackend::State::becomeFallback() {
    availability = Availability::fallback;
    sayNoGlobalKeysUnderWaylandOnce(options.withX11, options.warn);
    if (!fallback) return;
    // Handlers set earlier on this backend are passed on, so events keep reaching the same
    // callbacks.
    fallback->setEventHandler(eventHandler);
    fallback->setKeymapChangeHandler(keymapHandler);
    std::vector<HotKeyLoss> lost;
    // Every routing registration is handed to the fallback, and each one it does not accept is
    // reported as lost.
    for (const auto& [key, registration] : registrations) {
        auto [keyCode, modifiers] = registration.combination;
        auto status = fallback->registerHotKey(keyCode, modifiers, registration.id);
        if (status != HotKeyStatus::ok) lost.push_back({registration.id, status});
    }
    registrations.clear();
    std::vector<std::string> names;
    for (const auto& named : wanted) names.push_back(named.name);
    // The handler is copied before the call, so the call still works if the handler replaces
    // itself; every wanted name is reported as changed.
    if (auto handler = triggerHandler; handler && !names.empty()) handler(names);
    if (auto handler = refusalHandler; handler && !lost.empty()) handler(lost);
}

void PortalHotKeyBackend::State::postRebind() {
    // Rebinds are merged into one posted task. While probing, becomeAvailable starts the binding
    // itself.
    if (rebindPosted || availability != Availability::portal) return;
    rebindPosted = true;
    asio::post(mainExecutor, [weak = weak] {
        if (auto self = weak.lock()) {
            self->rebindPosted = false;
            // The posted task binds only when the wanted names differ from the bound ones or there
            // is no session yet.
            if (self->binding != self->wanted || self->sessionHandle.empty()) self->startBinding();
        }
    });
}

std::shared_ptr<PortalHotKeyBackend> PortalHotKeyBackend::create(asio::any_io_executor mainExecutor,
                                                                 asio::any_io_executor ioExecutor, Options options,
                                                                 std::shared_ptr<HotKeyBackend> fallback) {
    // The constructor is private, so make_shared cannot be used here.
    std::shared_ptr<PortalHotKeyBackend> backend(new PortalHotKeyBackend());
    auto state = std::make_shared<State>();
    state->weak = state;
    state->mainExecutor = mainExecutor;
    state->ioExecutor = ioExecutor;
    state->options = std::move(options);
    state->fallback = std::move(fallback);
    backend->state_ = state;
    // If the bus cannot be opened, the switch to fallback is posted, so handlers set right after
    // create are in place when it runs.
    state->bus = SdBusConnection::open(mainExecutor, ioExecutor, state->options.busAddress);
    if (!state->bus) {
        // Decided on the main executor, like every later answer.
        asio::post(mainExecutor, [weak = state->weak] {
            if (auto self = weak.lock()) self->becomeFallback();
        });
        return backend;
    }
    // The owner watch is installed before start, so a portal restart during start-up is still
    // seen.
    state->watchPortalOwner();
    state->start();
    return backend;
}

// The state lets its slots go before its connection; nothing of it runs afterwards.
PortalHotKeyBackend::~PortalHotKeyBackend() = default;

PortalHotKeyBackend::Availability PortalHotKeyBackend::availability() const { return state_->availability; }

// Returns a copy of the trigger map.
std::map<std::string, std::string> PortalHotKeyBackend::boundTriggers() const { return state_->triggers; }

std::int32_t PortalHotKeyBackend::registerHotKey(std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers,
                                                 HotKeyId id) {
    State& state = *state_;
    if (state.availability == Availability::fallback) {
        return state.fallback ? state.fallback->registerHotKey(carbonKeyCode, carbonModifiers, id)
                              : HotKeyStatus::noConnection;
    }
    // Ids are keyed through idKey. A duplicate id is rejected before the refused-combination
    // check.
    if (state.registrations.count(idKey(id))) return HotKeyStatus::idInUse;
    if (state.refused.count({carbonKeyCode, carbonModifiers})) return HotKeyStatus::refusedByDesktop;
    // Registering only records routing; the portal is not called.
    state.registrations[idKey(id)] = {id, {carbonKeyCode, carbonModifiers}};
    return HotKeyStatus::ok;
}

void PortalHotKeyBackend::unregisterHotKey(HotKeyId id) {
    if (state_->availability == Availability::fallback) {
        if (state_->fallback) state_->fallback->unregisterHotKey(id);
        return;
    }
    state_->registrations.erase(idKey(id));
}

void PortalHotKeyBackend::setEventHandler(EventHandler handler) {
    // The handler is stored so becomeFallback can pass it on later.
    state_->eventHandler = handler;
    if (state_->availability == Availability::fallback && state_->fallback) state_->fallback->setEventHandler(handler);
}

void PortalHotKeyBackend::setKeymapChangeHandler(KeymapChangeHandler handler) {
    state_->keymapHandler = handler;
    if (state_->availability == Availability::fallback && state_->fallback) {
        state_->fallback->setKeymapChangeHandler(handler);
    }
}

void PortalHotKeyBackend::setRefusalHandler(RefusalHandler handler) { state_->refusalHandler = std::move(handler); }

void PortalHotKeyBackend::setNamedHotKeys(std::vector<NamedHotKey> named) {
    // An identical list causes no rebind.
    if (named == state_->wanted) return;
    state_->wanted = std::move(named);
    state_->postRebind();
}

std::optional<std::string> PortalHotKeyBackend::triggerDescription(const std::string& name) const {
    if (state_->availability == Availability::fallback) return std::nullopt;
    auto found = state_->triggers.find(name);
    // A name with no bound trigger gives an empty string, which differs from nullopt.
    if (found == state_->triggers.end()) return std::string();
    // A trigger that parses as an accelerator is reported through boundCombination instead, so no
    // text is returned.
    if (acceleratorCombination(found->second)) return std::nullopt;
    return found->second;
}

std::optional<HotKeyBackend::BoundCombination> PortalHotKeyBackend::boundCombination(
    const std::string& name) const {
    if (state_->availability == Availability::fallback) return std::nullopt;
    auto found = state_->triggers.find(name);
    if (found == state_->triggers.end()) return std::nullopt;
    auto combination = acceleratorCombination(found->second);
    if (!combination) return std::nullopt;
    return BoundCombination{true, combination->carbonKeyCode, combination->carbonModifiers};
}

void PortalHotKeyBackend::setTriggerChangeHandler(TriggerChangeHandler handler) {
    state_->triggerHandler = std::move(handler);
}

bool PortalHotKeyBackend::isHeldElsewhere(std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers) {
    // Only the fallback can know whether another client holds a key.
    if (state_->availability != Availability::fallback || !state_->fallback) return false;
    return state_->fallback->isHeldElsewhere(carbonKeyCode, carbonModifiers);
}

std::optional<std::int64_t> PortalHotKeyBackend::carbonKeyCode(std::uint32_t nativeKeycode) const {
    // Key translation always comes from the fallback, even while the portal is in use.
    if (!state_->fallback) return std::nullopt;
    return state_->fallback->carbonKeyCode(nativeKeycode);
}

std::int64_t PortalHotKeyBackend::carbonModifiers(std::uint32_t nativeState) const {
    return state_->fallback ? state_->fallback->carbonModifiers(nativeState) : 0;
}

}  // namespace platform
