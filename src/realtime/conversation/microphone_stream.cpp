#include "realtime/conversation/microphone_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "platform/runtime/print.hpp"
#include "realtime/conversation/audio_conversion.hpp"
#include "realtime/model/client_event.hpp"

namespace realtime {

namespace asio = boost::asio;

MicrophoneStream::MicrophoneStream(asio::any_io_executor shared, std::weak_ptr<RealtimeAPI> client,
                                   std::shared_ptr<platform::UnsafeInteriorMutable<platform::AudioConverter>> converter,
                                   platform::AudioFormat wireFormat)
    : shared_(std::move(shared)),
      converter_(std::move(converter)),
      wireFormat_(wireFormat),
      client_(std::move(client)),
      hasClient_(!client_.expired()) {}

void MicrophoneStream::connect(std::weak_ptr<RealtimeAPI> client) {
    bool startSender = false;
    {
        std::lock_guard lock(chunksMutex_);
        if (closed_ || hasClient_) return;
        client_ = std::move(client);
        hasClient_ = true;
        startSender = !chunks_.empty() && !std::exchange(sending_, true);
    }
    if (startSender) asio::co_spawn(shared_, sendQueued(shared_from_this()), asio::detached);
}

void MicrophoneStream::install(platform::AudioEngine& engine) {
    if (closed_) return;
    engine.installTap(tapBufferSize, [self = shared_from_this()](std::shared_ptr<platform::PcmBuffer> buffer) {
        self->process(buffer);
    });
}

void MicrophoneStream::remove(platform::AudioEngine& engine) { engine.removeTap(); }

void MicrophoneStream::close() {
    closed_ = true;
    std::lock_guard lock(chunksMutex_);
    chunks_.clear();
    queuedAudio_ = {};
}

void MicrophoneStream::process(const std::shared_ptr<platform::PcmBuffer>& buffer) {
    if (closed_) return;
    auto converter = converter_->value();
    if (!converter || !buffer) return;
    std::shared_ptr<const platform::PcmBuffer> converted;
    if (auto capacity = frameCapacity(buffer->frameLength(), wireFormat_.sampleRate / buffer->format().sampleRate)) {
        converted = convertBuffer(buffer, *converter, *capacity);
    }
    if (!converted) {
        platform::print("Buffer conversion failed.");
        return;
    }
    const auto length = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(buffer->frameLength() / buffer->format().sampleRate));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(converted->data(0));
    enqueue(Chunk{Bytes(bytes, bytes + converted->byteSize()), capturedAt(length, buffer->startsRecording()), length});
}

MicrophoneStream::Clock::time_point MicrophoneStream::capturedAt(Clock::duration length, bool startsRecording) {
    // Buffers that arrive at about the pace they play are live, and so is the first of a recording.
    // Buffers that come after a gap, or back to back, are what the sound server kept while we did
    // not take it: each was captured one buffer's length after the one before, and none later
    // than now. A recording opened anew after a gap (the sound server came back) kept nothing.
    const auto now = Clock::now();
    const auto gap = lastArrival_ ? now - *lastArrival_ : Clock::duration::max();
    const bool live = !lastArrival_ || startsRecording || (gap >= length / 2 && gap <= length * 2);
    lastCaptured_ = live ? now : std::min(now, lastCaptured_ + length);
    // Kept audio comes faster than it plays, so the lag behind the clock it leaves shrinks. A lag
    // that delivery without a gap does not work off is a hole in the audio (the sound server
    // stalled and kept nothing) and is forgotten: a sound server that hands its audio over in
    // bursts is live again once it is steady, not dated back for good.
    const auto lag = now - lastCaptured_;
    if (gap >= catchUpAfter) {
        steadySince_ = now;
        lagWhenSteady_ = lag;
    } else if (now - steadySince_ >= catchUpAfter) {
        if (lag > lagWhenSteady_ - catchUpAfter / 2) lastCaptured_ = now;
        steadySince_ = now;
        lagWhenSteady_ = now - lastCaptured_;
    }
    lastArrival_ = now;
    return lastCaptured_;
}

MicrophoneStream::Dropped MicrophoneStream::dropLate(Clock::duration unsentFor) {
    unsentFor_ = unsentFor;
    const auto now = Clock::now();
    bool heldUp = false;
    bool tooSlow = false;
    while (!chunks_.empty()) {
        const auto& oldest = chunks_.front();
        const auto age = std::max(now - oldest.captured, queuedAudio_ - oldest.length);
        if (age + unsentFor <= staleAudioLimit) break;
        // Late because the connection cannot carry the audio in time, or held up on our side.
        (unsentFor > staleAudioLimit / 4 ? tooSlow : heldUp) = true;
        queuedAudio_ -= oldest.length;
        chunks_.pop_front();
    }
    // Each is said once a call.
    Dropped say;
    say.heldUp = heldUp && !std::exchange(saidHeldUp_, true);
    say.tooSlow = tooSlow && !std::exchange(saidTooSlow_, true);
    return say;
}

void MicrophoneStream::sayDropped(Dropped dropped) {
    if (dropped.heldUp) platform::print("Microphone audio dropped: it was held up for too long to be sent as live.");
    if (dropped.tooSlow) platform::print("Microphone audio dropped: the connection is too slow for a live call.");
}

void MicrophoneStream::enqueue(Chunk chunk) {
    Dropped dropped;
    bool startSender = false;
    {
        std::lock_guard lock(chunksMutex_);
        if (closed_) return;
        queuedAudio_ += chunk.length;
        chunks_.push_back(std::move(chunk));
        dropped = dropLate(unsentFor_);
        startSender = hasClient_ && !std::exchange(sending_, true);
    }
    if (startSender) asio::co_spawn(shared_, sendQueued(shared_from_this()), asio::detached);
    sayDropped(dropped);
}

asio::awaitable<void> MicrophoneStream::sendQueued(std::shared_ptr<MicrophoneStream> self) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        std::shared_ptr<RealtimeAPI> client;
        std::size_t messageBytes = 0;
        {
            std::lock_guard lock(self->chunksMutex_);
            client = self->client_.lock();
            // The append's size: its audio in base64, and the event around it.
            if (!self->chunks_.empty()) messageBytes = self->chunks_.front().bytes.size() * 4 / 3 + 64;
        }
        const auto unsentFor = client ? client->unsentFor(messageBytes) : Clock::duration{};
        // What the link cannot take soon waits here, where it can still be dropped when it grows
        // too old, rather than in the connection, from where it would still go out.
        const bool linkFull = client && unsentFor > staleAudioLimit / 2;
        std::optional<Chunk> chunk;
        Dropped dropped;
        bool done = false;
        {
            std::lock_guard lock(self->chunksMutex_);
            dropped = self->dropLate(unsentFor);
            if (self->chunks_.empty()) {
                self->sending_ = false;
                done = true;
            } else if (!linkFull) {
                chunk.emplace(std::move(self->chunks_.front()));
                self->chunks_.pop_front();
                self->queuedAudio_ -= chunk->length;
            }
        }
        self->sayDropped(dropped);
        if (done) co_return;
        if (!chunk) {
            pause.expires_after(linkPoll);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (!client) continue;
        // Queued now; the connection is let go before the write is awaited.
        auto sending = client->send(ClientEvent::appendInputAudioBuffer(std::nullopt, chunk->bytes));
        client.reset();
        try {
            co_await std::move(sending);
        } catch (...) {
            // A chunk that cannot be sent is lost; the next one is tried all the same.
        }
    }
}

}  // namespace realtime
