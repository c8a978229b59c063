#pragma once
// Where the client's entry points meet the process's exit. A program may call exit() on one thread
// while another is inside the client: once the exit has begun no call enters any more, and the
// exit waits for the calls already inside to leave before it stops the client's threads.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace plover {

class ExitGate {
public:
    // The process's gate; never destroyed, so it answers however late a call comes.
    static ExitGate& process();

    // Held for the length of one call; false (and nothing held) once the exit has begun.
    class Pass {
    public:
        explicit Pass(ExitGate& gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        ExitGate* gate_;
    };

    // Begins the exit: refuses every later call and waits until each call inside has left, except
    // those of the calling thread (an exit called from a callback the client is running).
    void close();
    bool closed() const { return exiting_.load(); }

private:
    bool enter();
    void leave();

    std::mutex lock_;
    std::condition_variable left_;
    int inside_ = 0;                    // under lock_
    std::atomic<bool> exiting_{false};  // set under lock_, read under it by every entry
};

}  // namespace plover
