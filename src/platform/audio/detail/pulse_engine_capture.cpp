/*
 * Finds the sound server's default source and records from it, cutting the recorded bytes into tap
 * buffers of `tapBufferSize` frames. askDefaultSource asks the server for its default source name,
 * then for that source's spec, and each reply callback signals the connection so that the matching
 * await returns. readInputFormat and newClientSeesMicrophone build on that query. openRecordStream
 * needs the `inputFormat` and `sourceName` that readInputFormat sets. Once the stream runs, onRead
 * peeks each fragment, and append fills `capturing` and posts every full buffer to the capture
 * worker.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/detail/pulse_engine_core.hpp"

namespace platform {

using detail::closeStream;
using detail::PulseConnection;
using detail::representable;
using detail::specOf;

namespace {

// Sent as the record stream's fragsize: at 48 kHz stereo float32, 20 ms is 960 frames, or 7680
// bytes per read.
constexpr pa_usec_t captureFragment = 20 * PA_USEC_PER_MSEC;

struct DefaultSource {
    std::string name;
    pa_sample_spec spec{};
    bool monitor = false;  // the monitor of a sink, not a microphone
};

// The server's default source as the client `context` is told of it; none when there is none or
// the client broke (or `*stop` was set) before the answer.
std::optional<DefaultSource> askDefaultSource(PulseConnection& connection, pa_context* context,
                                              const bool* stop = nullptr) {
    struct Query {
        PulseConnection& connection;
        std::string source;
        std::optional<pa_sample_spec> spec;
        bool monitor = false;
    } query{connection, {}, {}};
    // The engine's own client may be replaced while this waits: it is checked as the connection's.
    const bool own = context == connection.context();
    // The engine's own client is awaited through the connection alone; any other client is passed
    // in with `stop`, so that the wait can end when that client breaks or `stop` is set.
    auto await = [&](pa_operation* operation) {
        return own ? connection.await(operation) : connection.await(operation, context, stop);
    };
    auto* info = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* server, void* user) {
            auto* query = static_cast<Query*>(user);
            if (server && server->default_source_name) query->source = server->default_source_name;
            query->connection.signal();
        },
        &query);
    // An answer without a default source name leaves `source` empty, which gives none here.
    if (!await(info) || query.source.empty()) return std::nullopt;
    auto* source = pa_context_get_source_info_by_name(
        context, query.source.c_str(),
        [](pa_context*, const pa_source_info* source, int eol, void* user) {
            auto* query = static_cast<Query*>(user);
            // A source lookup calls back once per match with eol 0, then once more with eol
            // nonzero; only the last call signals, so the await returns after the spec is stored.
            if (eol == 0 && source) {
                query->spec = source->sample_spec;
                // A monitor source carries the index of its sink; any other source carries
                // PA_INVALID_INDEX.
                query->monitor = source->monitor_of_sink != PA_INVALID_INDEX;
            }
            if (eol != 0) query->connection.signal();
        },
        &query);
    if (!await(source) || !query.spec) return std::nullopt;
    return DefaultSource{query.source, *query.spec, query.monitor};
}

// The format the engine captures a source of that sample spec in; none when it cannot.
std::optional<AudioFormat> captureFormat(const pa_sample_spec& spec) {
    // Only S16 in either byte order is captured as int16; every other server format is captured as
    // float32, and the server converts.
    bool sixteenBit = spec.format == PA_SAMPLE_S16LE || spec.format == PA_SAMPLE_S16BE;
    AudioFormat format = sixteenBit ? AudioFormat::int16(spec.rate, spec.channels, true)
                                    : AudioFormat::float32(spec.rate, spec.channels, true);
    if (!representable(format)) return std::nullopt;
    return format;
}

}  // namespace

bool PulseAudioEngine::Core::readInputFormat(bool microphoneOnly) {
    if (!connection.ready()) return false;
    const auto query = askDefaultSource(connection, connection.context());
    // These early returns leave `inputFormat` and `sourceName` as they were.
    if (!query || (microphoneOnly && query->monitor)) return false;
    const auto format = captureFormat(query->spec);
    if (!format) return false;
    inputFormat = *format;
    sourceName = query->name;
    return true;
}

bool PulseAudioEngine::Core::newClientSeesMicrophone(std::chrono::milliseconds timeout) {
    bool seen = false;
    // The timeout is converted to microseconds, so 500 ms becomes 500000.
    connection.withNewClient(pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC,
                             [&](pa_context* client, const bool* stop) {
                                 const auto query = askDefaultSource(connection, client, stop);
                                 // `seen` stays false unless the client is told of a non-monitor
                                 // source in a format the engine can capture.
                                 seen = query && !query->monitor && captureFormat(query->spec);
                             });
    return seen;
}

bool PulseAudioEngine::Core::openRecordStream(std::string& error) {
    // Closing first discards any earlier stream along with its half-filled tap buffer.
    closeRecordStream();
    auto spec = specOf(*inputFormat);
    record = pa_stream_new(connection.context(), "Kestro microphone", &spec, nullptr);
    if (!record) {
        error = pa_strerror(pa_context_errno(connection.context()));
        return false;
    }
    pa_stream_set_state_callback(record, [](pa_stream*, void* user) { static_cast<Core*>(user)->connection.signal(); }, this);
    pa_stream_set_read_callback(
        record, [](pa_stream* stream, std::size_t, void* user) { static_cast<Core*>(user)->onRead(stream); }, this);
    pa_buffer_attr attr{};
    // An all-ones value of uint32_t(-1) leaves a field to the server; only fragsize is asked for,
    // and PA_STREAM_ADJUST_LATENCY has the server aim at it.
    attr.maxlength = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(captureFragment, &spec));
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    if (pa_stream_connect_record(record, sourceName.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        error = pa_strerror(pa_context_errno(connection.context()));
        closeRecordStream();
        return false;
    }
    // Set before data can arrive, so that the first full tap buffer of this stream is marked as
    // the start of the recording.
    recordingStarts = true;
    while (record && pa_stream_get_state(record) == PA_STREAM_CREATING && connection.ready()) connection.wait();
    if (!record || pa_stream_get_state(record) != PA_STREAM_READY) {
        error = "the microphone stream did not open: " + std::string(pa_strerror(pa_context_errno(connection.context())));
        closeRecordStream();
        return false;
    }
    return true;
}

void PulseAudioEngine::Core::closeRecordStream() {
    closeStream(record);
    capturing.reset();
}

void PulseAudioEngine::Core::onRead(pa_stream* stream) {
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        if (tap.installed() && inputFormat) {
            // A null pointer with a nonzero size marks a hole; zero bytes are silence in both the
            // int16 and float32 formats that captureFormat picks.
            if (data) {
                append(static_cast<const uint8_t*>(data), bytes);
            } else {
                std::vector<uint8_t> silence(bytes, 0);  // a hole in the recording
                append(silence.data(), bytes);
            }
        }
        // The fragment is dropped even when no tap takes it, so that the server's buffer keeps
        // moving.
        pa_stream_drop(stream);
    }
}

void PulseAudioEngine::Core::append(const uint8_t* data, std::size_t bytes) {
    const uint32_t frameBytes = inputFormat->bytesPerFrame();
    // For example, with 4096-frame buffers and 4-byte frames, a 7680-byte read is 1920 frames:
    // with 3000 frames already filled, 1096 complete the buffer, and the other 824 start a new
    // one.
    while (bytes >= frameBytes) {
        if (!capturing) {
            capturing = PcmBuffer::make(*inputFormat, tapBufferSize);
            // When a buffer cannot be made, the rest of this read is lost.
            if (!capturing) return;
        }
        uint32_t filled = capturing->frameLength();
        auto frames = static_cast<uint32_t>(std::min<std::size_t>(tapBufferSize - filled, bytes / frameBytes));
        std::memcpy(capturing->data() + std::size_t(filled) * frameBytes, data, std::size_t(frames) * frameBytes);
        capturing->setFrameLength(filled + frames);
        data += std::size_t(frames) * frameBytes;
        bytes -= std::size_t(frames) * frameBytes;
        if (capturing->frameLength() == tapBufferSize) {
            // std::exchange makes only the first posted buffer carry true.
            capturing->setStartsRecording(std::exchange(recordingStarts, false));
            // The job keeps the core alive, so a tap block may drop the last reference to the engine.
            capture->post([self = shared_from_this(), buffer = std::move(capturing)]() mutable {
                self->tap.deliver(std::move(buffer));
            });
            capturing.reset();
        }
    }
}

}  // namespace platform
