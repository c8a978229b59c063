#pragma once
// Takes a FakeAudioEngine's output at the pace a sound card would: `period` of frames at a time,
// on a thread of its own, at fixed times (no drift), until stopped or destroyed.
//
// A machine that stalls holds this thread up as it holds up the conversation's: a wake-up later
// than a whole period is such a stall, and the card's clock stops for it as everything else in
// the process did, rather than taking the missed periods at once from a conversation that was
// held up too. Audio the conversation gives late while the card runs still counts as an underrun.
// How long the clock stood is told, so that a test holds the time played against it.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/audio/fake_audio_engine.hpp"

namespace support {

class RealTimeOutput {
public:
    using Clock = std::chrono::steady_clock;

    explicit RealTimeOutput(std::shared_ptr<platform::FakeAudioEngine> engine, double sampleRate = 48000,
                            std::chrono::milliseconds period = std::chrono::milliseconds(10))
        : engine_(std::move(engine)) {
        const auto frames = static_cast<std::uint32_t>(sampleRate * std::chrono::duration<double>(period).count());
        thread_ = std::thread([this, frames, period] {
            auto next = Clock::now();
            while (!stopped_) {
                engine_->render(frames);
                next += period;
                std::this_thread::sleep_until(next);
                const auto late = Clock::now() - next;
                if (late > period) {
                    heldUpMicroseconds_ += std::chrono::duration_cast<std::chrono::microseconds>(late).count();
                    next = Clock::now();
                }
            }
        });
    }
    ~RealTimeOutput() { stop(); }
    RealTimeOutput(const RealTimeOutput&) = delete;
    RealTimeOutput& operator=(const RealTimeOutput&) = delete;

    void stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // How long the machine held the card's clock up, in all.
    double heldUpMs() const { return double(heldUpMicroseconds_.load()) / 1000; }

private:
    std::shared_ptr<platform::FakeAudioEngine> engine_;
    std::atomic<bool> stopped_ = false;
    std::atomic<long long> heldUpMicroseconds_ = 0;
    std::thread thread_;
};

}  // namespace support
