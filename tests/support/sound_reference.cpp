/*
 * Plain PulseAudio clients that measure sound from outside the app. PlainPulseClient owns a
 * threaded main loop and a context, connects in its constructor and keeps any failure as text in
 * problem_ instead of throwing; ReferencePlayer and ReferenceRecorder each add one stream on that
 * context. Stream callbacks run on the main loop's thread while the public methods take Lock on
 * the same loop, so queued_, ranDry_, underruns_ and samples_ are only touched under that lock.
 * The player gathers samples in queued_ and writes as much as the server takes, from schedule and
 * again from each write request; the recorder appends everything it reads to samples_.
 */
#include "support/sound_reference.hpp"

#include "platform/audio/detail/pulse_stream_util.hpp"

#include <algorithm>
#include <cstring>

namespace support {

using platform::detail::specOf;

PlainPulseClient::PlainPulseClient(const char* name, const std::string& server) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
    // The callback only wakes the loop, so the wait below rechecks the state after each change.
    pa_context_set_state_callback(
        context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        loop_);
    Lock lock(loop_);
    // An empty server name passes null, which lets the library pick its default server.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOFLAGS, nullptr) < 0 || pa_threaded_mainloop_start(loop_) < 0) {
        problem_ = std::string("cannot connect to the sound server: ") + pa_strerror(pa_context_errno(context_));
        return;
    }
    // pa_threaded_mainloop_wait releases the lock while it sleeps, so the loop thread can advance
    // the connection meanwhile.
    for (;;) {
        auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            problem_ = std::string("cannot connect to the sound server: ") + pa_strerror(pa_context_errno(context_));
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
}

// The callback is cleared and the context disconnected under the lock; the loop is stopped only
// after the lock is released, because stopping must not happen while holding it.
PlainPulseClient::~PlainPulseClient() {
    {
        Lock lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
}

// The caller holds the lock; an empty string means ready, anything else describes the failure.
std::string PlainPulseClient::waitUntilReady(pa_stream* stream) {
    for (;;) {
        auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) return "";
        if (!PA_STREAM_IS_GOOD(state)) return std::string("the stream failed: ") + pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_wait(loop_);
    }
}

pa_stream* PlainPulseClient::newStream(const pa_sample_spec& spec) {
    pa_stream* stream = pa_stream_new(context_, "reference", &spec, nullptr);
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        loop_);
    return stream;
}

ReferencePlayer::ReferencePlayer(const platform::AudioFormat& format, unsigned bufferMs, const std::string& server)
    : PlainPulseClient("Kestro test reference player", server), format_(format) {
    if (!problem_.empty()) return;
    Lock lock(loop_);
    auto spec = specOf(format);
    stream_ = newStream(spec);
    // Write requests come on the loop thread, which already holds the lock writeSome needs.
    pa_stream_set_write_callback(
        stream_, [](pa_stream*, std::size_t, void* self) { static_cast<ReferencePlayer*>(self)->writeSome(); }, this);
    // An underflow is only noted here; writeSome counts it once data flows again.
    pa_stream_set_underflow_callback(
        stream_, [](pa_stream*, void* self) { static_cast<ReferencePlayer*>(self)->ranDry_ = true; }, this);
    // The target buffer is bufferMs of audio: 100 ms at 48 kHz mono float32 is 4800 frames of 4
    // bytes, 19200 bytes. A single-frame prebuf lets playback begin as soon as one frame is there;
    // -1 leaves a value to the server.
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(bufferMs) * PA_USEC_PER_MSEC, &spec));
    attr.prebuf = uint32_t(pa_frame_size(&spec));
    attr.minreq = uint32_t(pa_usec_to_bytes(platform::detail::PulsePlayer::playbackRequest, &spec));
    attr.fragsize = uint32_t(-1);
    // Starting corked keeps the stream silent until setPlaying(true).
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        problem_ = std::string("cannot play: ") + pa_strerror(pa_context_errno(context_));
        return;
    }
    problem_ = waitUntilReady(stream_);
}

ReferencePlayer::~ReferencePlayer() {
    Lock lock(loop_);
    platform::detail::closeStream(stream_);
}

void ReferencePlayer::schedule(const platform::PcmBuffer& buffer) {
    Lock lock(loop_);
    const auto& format = buffer.format();
    const uint32_t sampleBytes = format.bytesPerSample();
    // Samples are copied frame by frame into interleaved order whatever the buffer's layout; for a
    // planar stereo buffer, frame 2 of channel 1 is read at data(1) + 2 * sampleBytes.
    for (uint32_t frame = 0; frame < buffer.frameLength(); ++frame) {
        for (uint32_t channel = 0; channel < format.channelCount; ++channel) {
            const std::byte* sample = format.isInterleaved()
                                          ? buffer.data() + (std::size_t(frame) * format.channelCount + channel) * sampleBytes
                                          : buffer.data(channel) + std::size_t(frame) * sampleBytes;
            queued_.insert(queued_.end(), sample, sample + sampleBytes);
        }
    }
    writeSome();
}

void ReferencePlayer::writeSome() {
    // Nothing is written before the stream is ready; what is queued waits for the next write
    // request.
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY || queued_.empty()) return;
    std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == std::size_t(-1)) return;
    const std::size_t frameBytes = std::size_t(format_.bytesPerSample()) * format_.channelCount;
    // Only whole frames go out: 900 bytes queued, plenty writable, stereo float32 (8-byte frames)
    // writes 896 and leaves 4.
    writable = std::min(writable, queued_.size()) / frameBytes * frameBytes;
    if (writable == 0) return;
    std::vector<std::byte> chunk(queued_.begin(), queued_.begin() + std::ptrdiff_t(writable));
    // On a failed write the bytes stay queued for the next attempt.
    if (pa_stream_write(stream_, chunk.data(), chunk.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    queued_.erase(queued_.begin(), queued_.begin() + std::ptrdiff_t(writable));
    // Several underflows before one write count as a single underrun.
    if (ranDry_) {
        ++underruns_;
        ranDry_ = false;
    }
}

void ReferencePlayer::setPlaying(bool playing) {
    Lock lock(loop_);
    if (!stream_ || !problem_.empty()) return;
    // The cork request is sent without waiting for the server to confirm it.
    if (auto* operation = pa_stream_cork(stream_, playing ? 0 : 1, nullptr, nullptr)) pa_operation_unref(operation);
}

void ReferencePlayer::stop() {
    Lock lock(loop_);
    queued_.clear();
    ranDry_ = false;
    if (!stream_ || !problem_.empty()) return;
    // Corking and then flushing drops what the server still buffers as well as what was queued
    // here.
    if (auto* operation = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(operation);
    if (auto* operation = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(operation);
}

uint64_t ReferencePlayer::underruns() const {
    Lock lock(loop_);
    return underruns_;
}

double ReferencePlayer::playedMs() const {
    Lock lock(loop_);
    if (!stream_ || !problem_.empty()) return 0;
    // The server's position now, not that of its last report.
    auto signal = [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); };
    // Waiting for fresh timing keeps the read index current rather than that of the last report.
    if (auto* operation = pa_stream_update_timing_info(stream_, signal, loop_)) {
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (!info || info->read_index_corrupt) return 0;
    auto spec = specOf(format_);
    // read_index counts bytes played, with negatives taken as 0: 96000 bytes of 48 kHz mono
    // float32 is 24000 frames, 500 ms.
    return double(pa_bytes_to_usec(uint64_t(std::max<int64_t>(info->read_index, 0)), &spec)) / 1000;
}

bool ReferencePlayer::ranOut() const {
    Lock lock(loop_);
    // True only while nothing is queued and an underflow has not yet been followed by a write.
    return queued_.empty() && ranDry_;
}

ReferenceRecorder::ReferenceRecorder(double sampleRate, const std::string& source, const std::string& server)
    : PlainPulseClient("Kestro test reference recorder", server) {
    if (!problem_.empty()) return;
    Lock lock(loop_);
    auto spec = specOf(platform::AudioFormat::float32(sampleRate, 1));
    stream_ = newStream(spec);
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, std::size_t, void* self) { static_cast<ReferenceRecorder*>(self)->readSome(); }, this);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    // Fragments of 20 ms: at 16 kHz mono float32 that is 320 frames, 1280 bytes per read.
    attr.fragsize = uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    // An empty source records from the server's default source.
    if (pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        problem_ = std::string("cannot record: ") + pa_strerror(pa_context_errno(context_));
        return;
    }
    problem_ = waitUntilReady(stream_);
}

ReferenceRecorder::~ReferenceRecorder() {
    Lock lock(loop_);
    platform::detail::closeStream(stream_);
}

void ReferenceRecorder::readSome() {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Every readable fragment is taken in one call, each peek released by a drop before the next.
    while (pa_stream_readable_size(stream_) > 0) {
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
        const std::size_t count = bytes / sizeof(float);
        if (data) {
            const auto* samples = static_cast<const float*>(data);
            samples_.insert(samples_.end(), samples, samples + count);
        } else {
            // Zeros in place of a hole keep later samples at their true position in time.
            samples_.insert(samples_.end(), count, 0.0f);  // a hole the server reported
        }
        pa_stream_drop(stream_);
    }
}

// A copy is returned, taken under the lock while recording may still be appending.
std::vector<float> ReferenceRecorder::samples() const {
    Lock lock(loop_);
    return samples_;
}

}  // namespace support
