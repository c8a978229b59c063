#pragma once
// The microphone side of a conversation. The engine's capture thread hands every captured buffer
// to process(), which converts it to the wire format and queues its bytes; one sender at a time
// on the shared executor turns the queued chunks into "input_audio_buffer.append" events, so they
// leave in capture order. What is captured before the connection opens (or before the stream is
// given its connection at all) waits in the queue and goes out first.
//
// One rule drops audio: a chunk that would reach the service more than staleAudioLimit after its
// capture is not sent, and the oldest goes first. When a chunk would reach the service is its age
// now plus how long the connection needs for what it still holds of ours and for the chunk. While
// that is more than half the limit the chunks wait here, where they can still be dropped. Its age is the time
// since its capture, and at least the length of the audio queued after it (captured after it), so
// the queue never holds more than the limit's worth. The drop is said once per call: that the
// audio was held up on our side (a connection still opening, the process stopped while the sound
// server kept capturing), or that the connection cannot carry it in time: then the connection is
// too slow for a live call.
//
// The stream holds the connection only weakly, and only to queue a chunk, never while its write
// is awaited: once the conversation is gone, chunks are dropped and its connection can close.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/audio/audio_engine.hpp"
#include "platform/runtime/unsafe_interior_mutable.hpp"
#include "realtime/model/base64.hpp"
#include "realtime/transport/realtime_api.hpp"

namespace realtime {

class MicrophoneStream : public std::enable_shared_from_this<MicrophoneStream> {
public:
    // Frames per captured buffer asked of the engine.
    static constexpr std::uint32_t tapBufferSize = 4096;
    // How late after its capture audio may reach the service and still count as live.
    static constexpr std::chrono::milliseconds staleAudioLimit{2000};
    // A hole in the delivered audio is this long at least, and so is the steady delivery after
    // which the capture times catch up with the clock.
    static constexpr std::chrono::milliseconds catchUpAfter{500};
    // How often a sender whose connection cannot take more yet looks again.
    static constexpr std::chrono::milliseconds linkPoll{20};

    // Without a client the chunks wait until connect() gives one.
    MicrophoneStream(boost::asio::any_io_executor shared, std::weak_ptr<RealtimeAPI> client,
                     std::shared_ptr<platform::UnsafeInteriorMutable<platform::AudioConverter>> converter,
                     platform::AudioFormat wireFormat);

    // Gives the stream its connection; what waits in the queue goes out first, in capture order.
    void connect(std::weak_ptr<RealtimeAPI> client);

    // Installs the tap before returning, so nothing captured from now on is missed.
    void install(platform::AudioEngine& engine);
    // Removes the tap.
    void remove(platform::AudioEngine& engine);
    // No tap is installed any more and later buffers and queued chunks are dropped; the tap itself
    // is left to the engine's clean-up.
    void close();

    // One captured buffer, on the capture thread.
    void process(const std::shared_ptr<platform::PcmBuffer>& buffer);

private:
    using Clock = std::chrono::steady_clock;
    struct Chunk {
        Bytes bytes;
        Clock::time_point captured;
        Clock::duration length;
    };
    // Why chunks were dropped: held up on our side, or the connection is too slow.
    struct Dropped {
        bool heldUp = false;
        bool tooSlow = false;
    };
    // When the audio of a buffer of `length` handed over now was captured (capture thread).
    Clock::time_point capturedAt(Clock::duration length, bool startsRecording);
    void enqueue(Chunk chunk);
    // Drops the chunks at the front of the queue that would reach the service too late, when what
    // the connection holds has waited `unsentFor` (under chunksMutex_).
    Dropped dropLate(Clock::duration unsentFor);
    // Says what was dropped.
    void sayDropped(Dropped dropped);
    static boost::asio::awaitable<void> sendQueued(std::shared_ptr<MicrophoneStream> self);

    boost::asio::any_io_executor shared_;
    std::shared_ptr<platform::UnsafeInteriorMutable<platform::AudioConverter>> converter_;
    platform::AudioFormat wireFormat_;
    std::atomic<bool> closed_{false};

    // Chunks waiting for the sender, and their bytes.
    std::mutex chunksMutex_;
    std::weak_ptr<RealtimeAPI> client_;
    bool hasClient_ = false;
    std::deque<Chunk> chunks_;
    Clock::duration queuedAudio_{};
    bool sending_ = false;
    bool saidHeldUp_ = false;
    bool saidTooSlow_ = false;
    Clock::duration unsentFor_{};  // as the sender last found the connection

    // Capture thread only: when the last buffer arrived, when its audio was captured, and since
    // when (and from what lag behind the clock) the buffers have come without a gap.
    std::optional<Clock::time_point> lastArrival_;
    Clock::time_point lastCaptured_;
    Clock::time_point steadySince_;
    Clock::duration lagWhenSteady_{};
};

}  // namespace realtime
