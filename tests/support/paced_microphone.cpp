/*
 * Feeds the fake audio engine one buffer per buffer length from a jthread, then works back from
 * received wire audio to when that audio was captured. Buffer i carries the constant level lowest
 * + step·i. capturedAt inverts that mapping for a 16-bit sample, and appends applies it to the
 * last sample of each append message to measure lateness. start_ and length_ are initialised
 * before thread_, so the thread and the readers see fixed values.
 */
#include "support/paced_microphone.hpp"

#include <cmath>

#include "realtime/model/base64.hpp"
#include "support/json.hpp"

namespace support {

namespace {

constexpr double lowest = -0.9;
// step = 1.8 / 600 = 0.003, so the levels run from -0.9 to -0.9 + 0.003·599 = 0.897, all inside
// [-1, 1].
constexpr double step = 1.8 / PacedMicrophone::levels;

}  // namespace

PacedMicrophone::PacedMicrophone(platform::FakeAudioEngine& engine)
    : start_(Clock::now()),
      length_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / sampleRate))),
      thread_([this, &engine](std::stop_token stop) {
          const auto format = platform::AudioFormat::float32(sampleRate, 1);
          for (std::uint64_t i = 0; i < levels && !stop.stop_requested(); ++i) {
              // Sleeping until start + i·length, rather than for one length, keeps a late push
              // from pushing every later buffer back.
              std::this_thread::sleep_until(start_ + i * length_);
              auto buffer = platform::PcmBuffer::make(format, frames);
              buffer->setFrameLength(frames);
              auto samples = buffer->floatData();
              for (std::uint32_t n = 0; n < frames; ++n) samples[n] = static_cast<float>(lowest + step * static_cast<double>(i));
              engine.pushInput(std::move(buffer));
          }
      }) {}

PacedMicrophone::~PacedMicrophone() { stop(); }

void PacedMicrophone::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

std::optional<PacedMicrophone::Clock::time_point> PacedMicrophone::capturedAt(std::int16_t value) const {
    // Buffer 300 has level -0.9 + 0.9 = 0.0, and a sample of 0 gives (0 + 0.9) / 0.003 = 300.
    // Rounding absorbs a conversion error of up to half a step, about 49 counts of 32768.
    const auto index = std::lround((value / 32768.0 - lowest) / step);
    if (index < 0 || index >= static_cast<long>(levels)) return std::nullopt;
    return start_ + index * length_;
}

std::vector<PacedMicrophone::Append> PacedMicrophone::appends(const std::vector<ReceivedFrame>& received) const {
    std::vector<Append> appends;
    for (const auto& frame : received) {
        const auto message = Json::parse(frame.data);
        if (message["type"] != "input_audio_buffer.append") continue;
        const auto bytes = realtime::base64Decode(message["audio"].get<std::string>()).value();
        if (bytes.size() < 2) continue;
        // The last sample is of the newest buffer in the append.
        const auto last = static_cast<std::int16_t>(bytes[bytes.size() - 2] | (bytes[bytes.size() - 1] << 8));
        const auto captured = capturedAt(last);
        if (!captured) continue;
        // Two bytes per sample at 24000 samples a second, so 4800 bytes are 0.1 s.
        appends.push_back({frame.received, frame.received - *captured, static_cast<double>(bytes.size() / 2) / 24000});
    }
    return appends;
}

}  // namespace support
