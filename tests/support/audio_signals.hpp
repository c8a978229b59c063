#pragma once
// Test signals for the audio layer: sine buffers and the dominant frequency of a recording.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio/pcm_buffer.hpp"

namespace kestro::test {

// `frames` frames of a sine in every channel, continuing from frame `startFrame` of the same tone.
std::shared_ptr<platform::PcmBuffer> makeSine(const platform::AudioFormat& format, uint32_t frames,
                                              double frequency, double amplitude = 0.5, uint64_t startFrame = 0);

// The first channel of a buffer as floats in [-1, 1).
std::vector<float> firstChannel(const platform::PcmBuffer& buffer);

// The frequency (searched from 50 to 4000 Hz in 5 Hz steps) carrying the most energy.
double dominantFrequency(std::span<const float> samples, double sampleRate);

// Root mean square of the samples.
double rms(std::span<const float> samples);

// Where a recorded steady tone of `frequency` is not whole. A hole (silence where the server
// reported none was captured, kept so that the time stays right) is a stretch of 64 or more
// samples below a hundredth of the tone's peak; a break is a step between neighbouring samples,
// outside holes and the resampler's ringing at their edges, larger than the tone ever makes: a
// fragment lost, doubled or shifted. Breaks within 64 samples of each other count once.
struct ToneFaults {
    float peak = 0;
    float largestStep = 0;  // outside holes
    std::size_t breaks = 0;
    std::size_t holes = 0;
    std::size_t byHoles = 0;  // samples in holes or by their edges
};
ToneFaults toneFaults(std::span<const float> samples, double frequency, double sampleRate);

}  // namespace kestro::test
