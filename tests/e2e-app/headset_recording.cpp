/*
 * Records what the null-sink headset plays by running parec on its monitor, and reads each
 * recording back as 20 ms windows above a loudness threshold plus the faults of its 440 Hz tone.
 * hearAnswer makes two recordings in a fixed order. First it has the realtime server send the
 * answer to Kestro, watching the sent messages for the first audio delta and "response.done". Then
 * it runs `meanwhile`, and then feeds the same audio to a reference player on the service's
 * schedule. compareWithReference and measure read the two resulting Played records, and
 * answerUntilJudged repeats hearAnswer with renamed items for each try.
 */
#include "e2e-app/headset_recording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "e2e-app/child_process.hpp"
#include "platform/audio/pcm_buffer.hpp"
#include "support/json.hpp"
#include "support/sound_reference.hpp"
#include "support/test_runtime.hpp"

namespace e2e_app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Kestro's player starts an answer once this long has passed since its first delta came, or once
// twice that is queued, or once the answer is complete.
constexpr auto playoutLead = 130ms;

// Bytes halve to samples, then scale at 24 kHz with truncation: 48000 bytes give 24000 samples,
// which is 1000 ms.
std::chrono::milliseconds lengthOf(const support::SpokenAnswer& answer) {
    return std::chrono::milliseconds(answer.audio.size() / 2 * 1000 / recordRate);
}

// When the first message of `type` at index `from` or later of `sent` went out.
std::optional<Clock::time_point> sentSince(const std::vector<support::SentMessage>& sent, std::size_t from,
                                           std::string_view type) {
    for (std::size_t i = from; i < sent.size(); ++i) {
        // A cheap substring test skips most messages before parsing; parsing without exceptions
        // yields a non-object on bad text, which the type check then skips.
        if (sent[i].text.find(type) == std::string::npos) continue;
        auto message = support::Json::parse(sent[i].text, nullptr, false);
        if (message.is_object() && message.value("type", "") == type) return sent[i].time;
    }
    return std::nullopt;
}

// The sounding stretch of the recorded `bytes`.
Played analyse(const std::string& bytes) {
    // A trailing odd byte is dropped, and samples are read in host byte order, which matches s16le
    // on a little-endian machine.
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t sample;
        std::memcpy(&sample, bytes.data() + i * 2, 2);
        samples[i] = float(sample) / 32768;
    }
    std::vector<bool> sounding;
    // Only whole 480-frame windows count; a partial last window is ignored. A window sounds when
    // its RMS exceeds 1000/32768 of full scale.
    for (std::size_t at = 0; at + windowFrames <= samples.size(); at += windowFrames) {
        double sum = 0;
        for (std::size_t i = at; i < at + windowFrames; ++i) sum += double(samples[i]) * samples[i];
        sounding.push_back(std::sqrt(sum / windowFrames) > 1000.0 / 32768);
    }
    Played result;
    auto first = std::find(sounding.begin(), sounding.end(), true);
    if (first == sounding.end()) return result;
    result.first = static_cast<std::size_t>(first - sounding.begin());
    // The reverse search's distance from the end gives one past the last sounding window: with 10
    // windows and the last sounding one at index 7, the distance is 2, so last is 8.
    result.last = sounding.size() -
                  static_cast<std::size_t>(std::find(sounding.rbegin(), sounding.rend(), true) - sounding.rbegin());
    // Silent windows inside [first, last) are subtracted by sounding(), so a late player's pause
    // does not lengthen the sound.
    result.gaps = static_cast<std::size_t>(std::count(sounding.begin() + static_cast<std::ptrdiff_t>(result.first),
                                                      sounding.begin() + static_cast<std::ptrdiff_t>(result.last), false));
    // The tone from its first to its last sample above a hundredth of its peak, but for a window at
    // either end, where the resamplers on the way ring at its onset and its end.
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::abs(sample));
    auto loud = [&](float sample) { return std::abs(sample) >= peak / 100; };
    const auto begin = static_cast<std::size_t>(std::find_if(samples.begin(), samples.end(), loud) - samples.begin());
    const auto end = samples.size() - static_cast<std::size_t>(std::find_if(samples.rbegin(), samples.rend(), loud) -
                                                               samples.rbegin());
    // Trimming one window at each end needs more than two windows between the loud ends; shorter
    // tones leave `tone` at its default.
    if (end > begin + 2 * windowFrames) {
        result.tone = kestro::test::toneFaults(
            std::span(samples).subspan(begin + windowFrames, end - begin - 2 * windowFrames), 440, recordRate);
    }
    return result;
}

// Records what the headset of the sound server at `pulseServer` plays into `recording`, from now
// until the returned process goes.
std::unique_ptr<e2e::ChildProcess> recordHeadset(const std::string& pulseServer, const fs::path& recording) {
    // exec makes parec the child itself, so ending the process stops the recording; the shell only
    // redirects its output into the file.
    return std::make_unique<e2e::ChildProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "exec parec --raw --format=s16le --rate=24000 --channels=1 --latency-msec=20 "
                                 "--device=kestro_headset.monitor > '" + recording.string() + "'"},
        std::map<std::string, std::string>{{"PULSE_SERVER", pulseServer}}, fs::path(recording.string() + ".log"));
}

// Records what the headset plays while `play` runs, from once the recording is under way to half a
// second after `play` returned, and reads it back.
Played recordWhile(const std::string& pulseServer, const fs::path& recording, const std::function<void()>& play) {
    {
        // The recorder lives in this block only, so recording ends before the file is read back.
        auto recorder = recordHeadset(pulseServer, recording);
        // The monitor delivers silence while nothing plays: once some has come, parec records.
        support::eventually(
            [&] {
                std::error_code error;
                const auto size = fs::file_size(recording, error);
                // Ten bytes per window times five is 4800 bytes, which is 100 ms of audio already
                // written.
                return !error && size >= windowFrames * 2 * 5;
            },
            5s);
        std::this_thread::sleep_for(200ms);
        play();
        // The half second catches any tail that is still playing after `play` returns.
        std::this_thread::sleep_for(500ms);
    }
    return analyse(e2e::fileText(recording));
}

// Gives `player` the answer's audio as the service sends it under `behaviour`, starts it as
// Kestro's player starts an answer, and returns once it has played out.
void playAsKestroIsGiven(support::ReferencePlayer& player, const support::ServiceBehaviour& behaviour,
                         const support::SpokenAnswer& answer) {
    const auto format = platform::AudioFormat::int16(recordRate, 1);
    // A piece holds one delta's worth of bytes: 100 ms deltas give 4800 bytes, and 10000 bytes of
    // audio split into 3 pieces, the last holding 400 bytes. Twice the lead is 260 ms, which is
    // 12480 bytes.
    const std::size_t pieceBytes = std::size_t(answer.deltaDuration.count()) * recordRate / 1000 * 2;
    const std::size_t pieces = (answer.audio.size() + pieceBytes - 1) / pieceBytes;
    const std::size_t plentyBytes = std::size_t(2 * playoutLead.count()) * recordRate / 1000 * 2;
    // Each entry is the offset from `start` at which the service would send that piece.
    const auto times = behaviour.deltaTimes(pieces, answer.deltaDuration);
    const auto start = Clock::now();
    std::optional<Clock::time_point> first;
    std::size_t queued = 0;
    bool playing = false;
    auto play = [&] {
        // std::exchange makes setPlaying(true) happen once, whichever of the three start rules
        // fires first.
        if (!std::exchange(playing, true)) player.setPlaying(true);
    };
    for (std::size_t i = 0; i < pieces; ++i) {
        const auto due = start + times[i];
        // When the lead after the first piece runs out before the next piece is due, playback
        // starts at that moment rather than at the next arrival.
        if (first && !playing && *first + playoutLead < due) {
            std::this_thread::sleep_until(*first + playoutLead);
            play();
        }
        std::this_thread::sleep_until(due);
        const std::size_t bytes = std::min(pieceBytes, answer.audio.size() - i * pieceBytes);
        auto piece = platform::PcmBuffer::make(format, uint32_t(bytes / 2));
        std::memcpy(piece->data(), answer.audio.data() + i * pieceBytes, bytes);
        piece->setFrameLength(uint32_t(bytes / 2));
        player.schedule(*piece);
        // The time is stamped only after the first piece is scheduled, and later pieces leave it
        // unchanged.
        if (!first) first = Clock::now();
        queued += bytes;
        if (queued >= plentyBytes) play();
    }
    play();  // the answer is complete
    // Waits for the player to run out, but no longer than the answer's length plus 3 s.
    const auto deadline = Clock::now() + lengthOf(answer) + 3s;
    while (!player.ranOut() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
}

}  // namespace

std::optional<HeardAnswer> hearAnswer(support::RealtimeServer& realtime, const std::string& pulseServer,
                                      const support::SpokenAnswer& answer, const fs::path& folder,
                                      const std::string& name, const std::function<void()>& meanwhile) {
    HeardAnswer heard;
    heard.length = lengthOf(answer);
    // Only messages sent after this point belong to this answer, so the searches start here.
    const auto from = realtime.sent().size();
    std::optional<Clock::time_point> firstDelta, done;
    heard.kestro = recordWhile(pulseServer, folder / (name + "-kestro.raw"), [&] {
        realtime.sendAnswer(answer);
        const auto deadline = Clock::now() + heard.length + 15s;
        // Both times are looked up again on each 50 ms poll, for up to the answer's length plus 15
        // s.
        while (!done && Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            const auto sent = realtime.sent();
            firstDelta = sentSince(sent, from, "response.audio.delta");
            done = sentSince(sent, from, "response.done");
        }
        // Played out, with room for the start and for a loaded machine.
        if (firstDelta && done) {
            // Sleeps until the first delta plus the longer of the length and the delivery time,
            // plus 1.5 s: with a 2000 ms length delivered over 2500 ms, that is 4000 ms after the
            // first delta.
            std::this_thread::sleep_until(*firstDelta + std::max<Clock::duration>(heard.length, *done - *firstDelta) +
                                          1500ms);
        }
    });
    // The check comes after the recording has ended, so the failure is reported with the recorder
    // already gone.
    if (!firstDelta || !done) {
        ADD_FAILURE() << "the answer " << answer.itemId << " was not sent";
        return std::nullopt;
    }
    heard.delivered = std::chrono::duration_cast<std::chrono::milliseconds>(*done - *firstDelta);
    if (meanwhile) meanwhile();
    // An ASSERT inside `meanwhile` only returns from it, so its fatal failure is checked here.
    if (::testing::Test::HasFatalFailure()) return std::nullopt;

    std::string problem;
    // The player is built and destroyed inside the recording, and a player that reports a problem
    // plays nothing.
    heard.reference = recordWhile(pulseServer, folder / (name + "-reference.raw"), [&] {
        support::ReferencePlayer player(platform::AudioFormat::int16(recordRate, 1),
                                        support::ReferencePlayer::kestrosBufferMs, pulseServer);
        problem = player.problem();
        if (problem.empty()) playAsKestroIsGiven(player, realtime.behaviour(), answer);
    });
    if (!problem.empty()) {
        ADD_FAILURE() << "the reference player could not play: " << problem;
        return std::nullopt;
    }
    return heard;
}

void compareWithReference(support::SoundTry& found, const HeardAnswer& heard) {
    // With a 3000 ms answer, the bounds are 2800 ms and 3200 ms; sounding 2700 ms is 100 short,
    // and 3300 ms is 100 beyond.
    const auto least = heard.length - 200ms, most = heard.length + 200ms;
    auto shortOf = [&](const Played& played) { return double(std::max(least - played.sounding(), 0ms).count()); };
    auto beyond = [&](const Played& played) { return double(std::max(played.sounding() - most, 0ms).count()); };
    const auto& kestro = heard.kestro;
    const auto& reference = heard.reference;
    // A player that is late leaves a silence and plays on; only audio skipped shortens the sound.
    if (shortOf(reference) > 0) {
        found.fault("the reference sounded only " + std::to_string(reference.sounding().count()) + " ms of " +
                    std::to_string(heard.length.count()));
    }
    // Each figure is given for Kestro first and the reference second; all are counts where less is
    // better.
    found.compare("ms short of " + std::to_string(least.count()) + " ms sounding", shortOf(kestro), shortOf(reference));
    found.compare("ms sounding beyond " + std::to_string(most.count()) + " ms", beyond(kestro), beyond(reference));
    found.compare("breaks in the tone (audio skipped or repeated)", double(kestro.tone.breaks),
                  double(reference.tone.breaks));
    found.compare("silences inside the answer (audio late)", double(kestro.tone.holes), double(reference.tone.holes));
}

void measure(const std::string& what, const HeardAnswer& heard) {
    // Gaps are whole silent windows between the first and last sounding ones; holes and breaks
    // come from the tone analysis.
    auto figures = [](const Played& played) {
        return std::to_string(played.sounding().count()) + " ms sounding, " + std::to_string(played.gaps) +
               " silent 20 ms windows, " + std::to_string(played.tone.holes) + " silences and " +
               std::to_string(played.tone.breaks) + " breaks inside";
    };
    std::cout << "[ measure  ] " << what << ": the answer of " << heard.length.count() << " ms arrived in "
              << heard.delivered.count() << " ms; kestro " << figures(heard.kestro) << "; the reference player "
              << figures(heard.reference) << std::endl;
}

int answerUntilJudged(const std::string& what, support::RealtimeServer& realtime, const std::string& pulseServer,
                      const support::SpokenAnswer& answer, const fs::path& folder) {
    int sent = 0;
    support::SpokenAnswer next = answer;
    support::judgeAgainstTheMachine(what, [&](support::SoundTry& found) {
        // The first try sends the answer as given. Each later try chains onto the previous item:
        // try 2 sends "item_x_2" following "item_x", and try 3 sends "item_x_3" following
        // "item_x_2".
        if (++sent > 1) {
            next.previousItemId = next.itemId;
            next.itemId = answer.itemId + "_" + std::to_string(sent);
            next.responseId = answer.responseId + "_" + std::to_string(sent);
        }
        const auto heard = hearAnswer(realtime, pulseServer, next, folder, next.itemId);
        // In this lambda, a failed assertion ends only the current try's callback.
        ASSERT_TRUE(heard);
        measure(what + ", try " + std::to_string(sent), *heard);
        compareWithReference(found, *heard);
    });
    // Counts the tries the callback ran, including the first.
    return sent;
}

}  // namespace e2e_app
