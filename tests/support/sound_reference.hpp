#pragma once
// Plain clients of the sound server that a test runs beside Kestro, on the same device over the
// same seconds: what they hear and how they play is what the machine allowed, so that a break or
// an underrun they share with Kestro is the machine's, not Kestro's.
//
// Each has its own PulseAudio connection and threaded main loop, and does no more than any
// player or recorder must: the player writes what the server asks for and counts the times audio
// came after it had run dry; the recorder keeps every fragment and fills the holes the server
// reports with silence.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/audio/audio_format.hpp"
#include "platform/audio/detail/pulse_player.hpp"
#include "platform/audio/pcm_buffer.hpp"

namespace support {

// A connection of its own to `server` (by default the one PULSE_SERVER names), with its main loop
// running.
class PlainPulseClient {
public:
    explicit PlainPulseClient(const char* name, const std::string& server = "");
    ~PlainPulseClient();
    PlainPulseClient(const PlainPulseClient&) = delete;
    PlainPulseClient& operator=(const PlainPulseClient&) = delete;

    // Why it has no connection, or "".
    const std::string& problem() const { return problem_; }

protected:
    struct Lock {
        explicit Lock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };
    // Waits, with the loop locked, until `stream` is ready; "" or why not.
    std::string waitUntilReady(pa_stream* stream);
    // A stream of this connection that wakes whoever waits on the loop as its state changes; with
    // the loop locked.
    pa_stream* newStream(const pa_sample_spec& spec);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string problem_;
};

// Plays buffers on the default sink with the buffer Kestro's player asks for (a target of
// `buffer`, a prebuffer of one frame, requests of 20 ms): pacat, in the test's own process.
class ReferencePlayer : public PlainPulseClient {
public:
    static constexpr unsigned kestrosBufferMs = platform::detail::PulsePlayer::playbackBuffer / PA_USEC_PER_MSEC;
    explicit ReferencePlayer(const platform::AudioFormat& format, unsigned bufferMs = kestrosBufferMs,
                             const std::string& server = "");
    ~ReferencePlayer();

    // Queues the buffer (in the player's format) behind what is queued; written as the server asks.
    void schedule(const platform::PcmBuffer& buffer);
    // Plays, or holds playback where it is.
    void setPlaying(bool playing);
    // Drops what is queued and what the server holds.
    void stop();
    // Times audio came after the stream had run dry while playing.
    uint64_t underruns() const;
    // What the server has read from the stream, in milliseconds.
    double playedMs() const;
    // Nothing queued, and the server ran out of what was written.
    bool ranOut() const;

private:
    void writeSome();

    platform::AudioFormat format_;
    pa_stream* stream_ = nullptr;
    std::deque<std::byte> queued_;
    bool ranDry_ = false;
    uint64_t underruns_ = 0;
};

// Records a source (the default one unless named) as 32-bit float samples of its first channel.
class ReferenceRecorder : public PlainPulseClient {
public:
    explicit ReferenceRecorder(double sampleRate, const std::string& source = "", const std::string& server = "");
    ~ReferenceRecorder();

    // What was recorded so far, holes filled with silence.
    std::vector<float> samples() const;

private:
    void readSome();

    pa_stream* stream_ = nullptr;
    std::vector<float> samples_;
};

}  // namespace support
