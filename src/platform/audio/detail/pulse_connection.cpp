/*
 * Runs a PulseAudio threaded main loop on its own thread and keeps one main client context on it.
 * connect() and withNewClient() block the caller on the loop's condition until a context is ready,
 * fails or a deadline timer fires; every state callback and timer only sets a flag and calls
 * signal() to wake them. onState() also reports, once, the loss of a context that had been ready.
 * The await() overloads wait on an operation the same way, and finish() cancels it when it did not
 * complete.
 */
#include "platform/audio/detail/pulse_connection.hpp"

#include <new>

namespace platform::detail {

PulseConnection::PulseConnection(const char* clientName) : clientName_(clientName) {
    loop_ = pa_threaded_mainloop_new();
    // A null loop is turned into an exception, so no object exists without one.
    if (!loop_) throw std::bad_alloc();
    pa_threaded_mainloop_set_name(loop_, "kestro-pulse");
    // If the thread does not start, running_ stays false and connect() and withNewClient() fail at
    // once instead of waiting on a loop nothing drives.
    running_ = pa_threaded_mainloop_start(loop_) >= 0;
}

PulseConnection::~PulseConnection() {
    // The loop thread is stopped first, so dropContext() releases the context while no callback
    // can run; the loop is freed last.
    shutDown();
    dropContext();
    pa_threaded_mainloop_free(loop_);
}

void PulseConnection::shutDown() {
    if (!running_) return;
    {
        Lock lock(*this);
        if (context_) {
            // Clearing the callback before disconnecting keeps a disconnect made here from
            // reaching onState() and the lost handler.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        signal();  // a waiter finds the connection gone, rather than waiting for a loop that stops
    }
    // Outside the lock: stopping joins the loop thread, which may itself be waiting for the lock.
    pa_threaded_mainloop_stop(loop_);
    running_ = false;
}

void PulseConnection::dropContext() {
    wasReady_ = false;
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseConnection::onState() {
    signal();
    // wasReady_ is set only once connect() succeeds, so a context failing while connecting just
    // wakes connect(). It is cleared before the handler runs, so the handler runs once per broken
    // connection.
    if (!wasReady_ || PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return;
    wasReady_ = false;
    if (lost_) lost_();
}

bool PulseConnection::connect(std::string& error, pa_usec_t timeout) {
    if (ready()) return true;
    if (!running_) {
        error = "the PulseAudio main loop is not running";
        return false;
    }
    dropContext();
    context_ = pa_context_new(api(), clientName_.c_str());
    if (!context_) {
        error = "no PulseAudio context";
        return false;
    }
    pa_context_set_state_callback(
        context_, [](pa_context*, void* user) { static_cast<PulseConnection*>(user)->onState(); }, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = pa_strerror(pa_context_errno(context_));
        dropContext();
        return false;
    }
    timedOut_ = false;
    // With the default 5 * PA_USEC_PER_SEC the timer fires 5,000,000 µs from now; it only marks
    // the timeout and wakes the loop below.
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + timeout,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
            auto* connection = static_cast<PulseConnection*>(user);
            connection->timedOut_ = true;
            connection->signal();
        },
        this);
    for (;;) {
        auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            int code = pa_context_errno(context_);
            // A failed state with errno 0 still gets a message, since success is judged below by
            // error being empty.
            error = pa_strerror(code ? code : PA_ERR_CONNECTIONREFUSED);
            break;
        }
        if (timedOut_) {
            error = "the PulseAudio server did not answer";
            break;
        }
        wait();
    }
    // The timer is freed on every path, so it cannot fire after this call returns.
    if (timer) api()->time_free(timer);
    if (!error.empty()) {
        dropContext();
        return false;
    }
    wasReady_ = true;
    return true;
}

bool PulseConnection::ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool PulseConnection::withNewClient(pa_usec_t timeout,
                                    const std::function<void(pa_context*, const bool* stop)>& ask) {
    if (!running_) return false;
    pa_context* client = pa_context_new(api(), clientName_.c_str());
    if (!client) return false;
    pa_context_set_state_callback(
        client, [](pa_context*, void* user) { static_cast<PulseConnection*>(user)->signal(); }, this);
    // The deadline sits on this stack frame; its timer is freed before the function returns.
    struct Deadline {
        PulseConnection* connection;
        bool passed = false;
    } deadline{this};
    bool ready = false;
    if (pa_context_connect(client, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_time_event* timer = pa_context_rttime_new(
            client, pa_rtclock_now() + timeout,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
                auto* deadline = static_cast<Deadline*>(user);
                deadline->passed = true;
                deadline->connection->signal();
            },
            &deadline);
        for (;;) {
            auto state = pa_context_get_state(client);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || deadline.passed) break;
            wait();
        }
        // A client that became ready just as the deadline passed counts as not ready, so `ask`
        // never starts after the timeout.
        ready = pa_context_get_state(client) == PA_CONTEXT_READY && !deadline.passed;
        if (ready) ask(client, &deadline.passed);
        if (timer) api()->time_free(timer);
    }
    pa_context_set_state_callback(client, nullptr, nullptr);
    pa_context_disconnect(client);
    pa_context_unref(client);
    return ready;
}

bool PulseConnection::await(pa_operation* operation) {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && ready()) wait();
    return finish(operation);
}

bool PulseConnection::await(pa_operation* operation, pa_context* context, const bool* stop) {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
           pa_context_get_state(context) == PA_CONTEXT_READY && !(stop && *stop))
        wait();
    return finish(operation);
}

bool PulseConnection::finish(pa_operation* operation) {
    bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
}

}  // namespace platform::detail
