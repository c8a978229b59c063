/*
 * Makes and measures test audio: sine buffers written in float32 or int16, interleaved or planar,
 * and read back as the first channel in floats. The dominant frequency is found by running a
 * Goertzel filter at each candidate frequency and keeping the strongest. toneFaults first marks
 * holes and their edges, then looks for sample-to-sample steps larger than the tone's own slope.
 */
#include "support/audio_signals.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestro::test {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::SampleFormat;

std::shared_ptr<PcmBuffer> makeSine(const AudioFormat& format, uint32_t frames, double frequency, double amplitude,
                                    uint64_t startFrame) {
    auto buffer = PcmBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    const uint32_t channels = format.channelCount;
    for (uint32_t frame = 0; frame < frames; ++frame) {
        // The phase counts from startFrame, so a buffer made from startFrame = N continues one
        // that held frames 0 to N-1 without a jump.
        double value = amplitude * std::sin(2 * std::numbers::pi * frequency * double(startFrame + frame) / format.sampleRate);
        for (uint32_t channel = 0; channel < channels; ++channel) {
            // Interleaved audio holds every channel in buffer 0 at frame * channels + channel;
            // planar audio gives each channel its own buffer, indexed by frame.
            uint32_t which = format.isInterleaved() ? 0 : channel;
            std::size_t index = format.isInterleaved() ? std::size_t(frame) * channels + channel : frame;
            if (format.sampleFormat == SampleFormat::float32) {
                reinterpret_cast<float*>(buffer->data(which))[index] = float(value);
            } else {
                reinterpret_cast<int16_t*>(buffer->data(which))[index] = int16_t(std::lround(value * 32767));
            }
        }
    }
    return buffer;
}

std::vector<float> firstChannel(const PcmBuffer& buffer) {
    const auto& format = buffer.format();
    const uint32_t stride = format.isInterleaved() ? format.channelCount : 1;
    std::vector<float> samples(buffer.frameLength());
    for (uint32_t frame = 0; frame < buffer.frameLength(); ++frame) {
        std::size_t index = std::size_t(frame) * stride;
        // Only data() with no index is read, with a stride of channelCount when interleaved; int16
        // is divided by 32768, so -32768 maps to -1.0.
        samples[frame] = format.sampleFormat == SampleFormat::float32
                             ? reinterpret_cast<const float*>(buffer.data())[index]
                             : reinterpret_cast<const int16_t*>(buffer.data())[index] / 32768.0f;
    }
    return samples;
}

double dominantFrequency(std::span<const float> samples, double sampleRate) {
    double best = 0;
    double bestPower = -1;
    // 791 frequencies are tried. Ties keep the lower one, since only a strictly greater power
    // replaces it; empty or all-zero input gives power 0 everywhere and returns 50.
    for (double frequency = 50; frequency <= 4000; frequency += 5) {
        // Goertzel filter for one frequency.
        double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
        double s1 = 0, s2 = 0;
        for (float sample : samples) {
            double s0 = sample + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = frequency;
        }
    }
    return best;
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float sample : samples) sum += double(sample) * sample;
    return std::sqrt(sum / double(samples.size()));
}

ToneFaults toneFaults(std::span<const float> samples, double frequency, double sampleRate) {
    constexpr std::size_t edge = 64;
    ToneFaults found;
    for (float sample : samples) found.peak = std::max(found.peak, std::abs(sample));
    std::vector<bool> byAHole(samples.size(), false);
    for (std::size_t start = 0; start < samples.size();) {
        std::size_t end = start;
        while (end < samples.size() && std::abs(samples[end]) < found.peak / 100) ++end;
        if (end - start >= edge) {
            ++found.holes;
            // The 64 samples on each side of a hole are marked as well, so the resampler's ringing
            // there is not counted as a break.
            for (auto i = start > edge ? start - edge : 0; i < std::min(samples.size(), end + edge); ++i) byAHole[i] = true;
        }
        start = end + 1;
    }
    found.byHoles = static_cast<std::size_t>(std::count(byAHole.begin(), byAHole.end(), true));
    // The largest step a tone makes between two samples, and a margin for the resampler.
    const float limit = found.peak * 2 * std::numbers::pi_v<float> * float(frequency / sampleRate) * 1.2f;
    std::size_t lastBreak = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (byAHole[i]) continue;
        const float step = std::abs(samples[i] - samples[i - 1]);
        found.largestStep = std::max(found.largestStep, step);
        if (step >= limit) {
            if (found.breaks == 0 || i - lastBreak > edge) ++found.breaks;
            // lastBreak moves on every large step, so a run of steps each within 64 samples of the
            // previous one counts as a single break.
            lastBreak = i;
        }
    }
    return found;
}

}  // namespace kestro::test
