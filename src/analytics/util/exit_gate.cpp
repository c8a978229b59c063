#include "analytics/util/exit_gate.hpp"

namespace plover {

namespace {

// How many calls of this thread are inside the client (a before-send function calls back in).
thread_local int depth = 0;

}  // namespace

ExitGate& ExitGate::process() {
    static auto& gate = *new ExitGate;
    return gate;
}

ExitGate::Pass::Pass(ExitGate& gate) : gate_(gate.enter() ? &gate : nullptr) {}

ExitGate::Pass::~Pass() {
    if (gate_) gate_->leave();
}

bool ExitGate::enter() {
    std::lock_guard lock(lock_);
    if (exiting_.load()) return false;
    ++inside_;
    ++depth;
    return true;
}

void ExitGate::leave() {
    std::lock_guard lock(lock_);
    --inside_;
    --depth;
    left_.notify_all();
}

void ExitGate::close() {
    std::unique_lock lock(lock_);
    exiting_.store(true);
    left_.wait(lock, [this] { return inside_ == depth; });
}

}  // namespace plover
