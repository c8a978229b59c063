#pragma once
// A microphone at its real pace for the fake audio engine, whose audio says when it was captured:
// buffer i (4096 frames of 48 kHz mono) is handed over i buffer lengths after the start, and all
// its samples hold one level that names i. The service's end reads from an append's audio which
// buffer it came from, so how late each append arrived after its capture.

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/fake_audio_engine.hpp"
#include "support/realtime_server.hpp"

namespace support {

class PacedMicrophone {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t frames = 4096;
    static constexpr double sampleRate = 48000;
    // Buffers with a level of their own: about 51 s.
    static constexpr std::uint64_t levels = 600;

    // Starts handing buffers over at once.
    explicit PacedMicrophone(platform::FakeAudioEngine& engine);
    // Stops, and hands nothing more over.
    ~PacedMicrophone();
    void stop();

    // When the buffer that a wire sample of `value` came from was handed over, if it names one.
    std::optional<Clock::time_point> capturedAt(std::int16_t value) const;

    // How late each append of `frames` arrived after its audio was captured, in receipt order.
    struct Append {
        Clock::time_point received;
        Clock::duration late;
        double seconds;  // of wire audio (24 kHz PCM16)
    };
    std::vector<Append> appends(const std::vector<ReceivedFrame>& received) const;

private:
    Clock::time_point start_;
    Clock::duration length_;
    std::jthread thread_;
};

}  // namespace support
