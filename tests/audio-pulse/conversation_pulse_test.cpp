// The conversation's playback of answers sent as the real service sends them, on the private
// PulseAudio server: the player's own position and underrun count, not a fake's.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/audio/pulse_audio_engine.hpp"
#include "pulse_fixture.hpp"
#include "realtime/conversation/conversation.hpp"
#include "support/engine_probe.hpp"
#include "support/machine_stalls.hpp"
#include "support/process_memory.hpp"
#include "support/realtime_events.hpp"
#include "support/realtime_server.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = support::Json;
using realtime::Conversation;
using support::ServiceBehaviour;
using support::SpokenAnswer;

// A conversation of its own on the private server, its player beside a plain reference player
// fed the same buffers at the same moments.
struct PulseCall {
    PulseCall() {
        ::setenv("KESTRO_REALTIME_URL", server.baseUrl().c_str(), 1);
        server.sendText(support::serverEvent("session.created", {{"session", support::realtimeSession(false)}}).dump());
        conversation = runtime.onMain([&] {
            return Conversation::create(runtime.runtime(), "secret-token", "gpt-4o-realtime-preview", probe);
        });
        EXPECT_TRUE(server.waitForConnection());
        EXPECT_TRUE(support::eventually([&] { return runtime.onMain([&] { return conversation->connected().get(); }); }));
        // The speaker only: the answer plays, nothing is captured.
        runtime.onMain([&] { conversation->startHandlingVoice(); });
        waitForTheSinkToCatchUp();
    }
    ~PulseCall() {
        runtime.onMain([&] { conversation.reset(); });
        ::unsetenv("KESTRO_REALTIME_URL");
    }
    // An idle null sink renders two seconds ahead and does not take that back when a stream
    // comes: audio written before it has caught up would play that much late.
    static void waitForTheSinkToCatchUp() {
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            const auto sinks = kestro::test::pactl("list sinks");
            const auto at = sinks.find("Latency: ");
            if (at != std::string::npos && std::stoll(sinks.substr(at + 9)) < 100000) return;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the null sink stays far ahead: " << kestro::test::pactl("list sinks");
    }

    std::shared_ptr<platform::PlayerNode> player() { return probe->player(); }
    // Every frame the sound server took from the player, in milliseconds.
    double playedMs() {
        auto time = player()->lastRenderTime();
        return time ? double(time->sampleTime) * 1000 / time->sampleRate : -1;
    }
    std::optional<json> truncation() {
        for (const auto& frame : server.frames()) {
            auto event = json::parse(frame.data);
            if (event["type"] == "conversation.item.truncate") return event;
        }
        return std::nullopt;
    }

    support::TestRuntime runtime;
    support::RealtimeServer server;
    std::shared_ptr<support::EngineProbe> probe =
        std::make_shared<support::EngineProbe>(std::make_shared<platform::PulseAudioEngine>(), true);
    std::shared_ptr<Conversation> conversation;
};

class PulseConversation : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_PULSE();
        kestro::test::pactl("set-default-sink kestro_null");
    }
};

TEST_F(PulseConversation, SpeakingUpTwoSecondsIntoAFastAnswerTruncatesItAtWhatThePlayerPlayed) {
    // The reference player, given the same audio at the same moments, says how much of it the
    // machine let play by the interruption.
    support::judgeAgainstTheMachine("an answer interrupted at 2 s", [](support::SoundTry& found) {
        PulseCall call;
        if (::testing::Test::HasFailure()) return;
        call.server.setBehaviour(ServiceBehaviour::fastAnswers());
        call.server.sendAnswer(SpokenAnswer::lasting(6s));
        const auto answer = call.server.waitForAnswerSent();
        ASSERT_TRUE(answer);
        EXPECT_LT(answer->done - answer->firstDelta, 1500ms);

        std::this_thread::sleep_until(answer->firstDelta + 2s);
        const double referencePlayed = call.probe->reference() ? call.probe->reference()->playedMs() : 0;
        call.server.sendText(
            support::serverEvent("input_audio_buffer.speech_started", {{"audio_start_ms", 2000}, {"item_id", "user"}}).dump());
        ASSERT_TRUE(support::eventually([&] { return call.truncation().has_value(); }));
        // The stop has reached the server once the player's position stands still.
        double played = call.playedMs();
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(25ms);
            if (call.playedMs() == played) break;
            played = call.playedMs();
        }
        const auto audioEndMs = (*call.truncation())["audio_end_ms"].get<std::int64_t>();
        std::printf("PulseAudio, fast answer, speech at 2 s: audio_end_ms %lld, player position %.0f ms, the reference "
                    "player's %.0f ms\n",
                    static_cast<long long>(audioEndMs), played, referencePlayed);
        EXPECT_EQ((*call.truncation())["item_id"], "item_answer");
        // What the truncation says was heard is the server's own position at the interruption: it
        // may trail the settled one by what the server read until the stop reached it, and never
        // lead it.
        EXPECT_NEAR(double(audioEndMs), played, 20);
        // Two seconds in, about as much has played as of the same audio given to the reference.
        if (played <= 1500) found.compare("ms short of 1500 ms played", 1500 - played, std::max(0.0, 1500 - referencePlayed));
    });
}

TEST_F(PulseConversation, AnAnswerAtRealTimePaceWithJitterPlaysWithoutUnderruns) {
    support::judgeAgainstTheMachine("an answer at real-time pace", [](support::SoundTry& found) {
        PulseCall call;
        if (::testing::Test::HasFailure()) return;
        call.server.setBehaviour(ServiceBehaviour::realTimePace(30ms));
        call.server.sendAnswer(SpokenAnswer::lasting(2400ms));
        const auto firstDelta = call.server.waitForSent("response.audio.delta");
        ASSERT_TRUE(firstDelta);
        ASSERT_TRUE(support::eventually([&] { return call.player() && call.player()->isPlaying(); }, 10s));
        const auto started = Clock::now();
        const auto done = call.server.waitForSent("response.done");
        ASSERT_TRUE(done);
        const auto reference = call.probe->reference();
        ASSERT_TRUE(reference);
        // Played out, less what the resampler holds back; the player pauses once it has nothing
        // left. That takes some hundreds of milliseconds after the answer's end, in a stall too;
        // not within 5 s is a fault, which a stall excuses only as it does the rest.
        if (!support::eventually([&] { return call.playedMs() >= 2400 - 50 && !call.player()->isPlaying(); },
                                 5s)) {
            char text[200];
            std::snprintf(
                text, sizeof text,
                "not played out 5 s after the answer's end: %.1f ms played, the player %s, %llu underruns; "
                "the reference played %.1f ms",
                call.playedMs(), call.player()->isPlaying() ? "still playing" : "paused",
                static_cast<unsigned long long>(call.player()->underrunCount()), reference->playedMs());
            found.fault(text);
            return;
        }
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(started - *firstDelta);
        const auto playedOut = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *done);
        std::printf(
            "PulseAudio, 100 ms deltas at real-time pace +-30 ms: %llu underruns (the reference player %llu), "
            "playback started %lld ms after the first delta was sent and was over %lld ms after the last\n",
            static_cast<unsigned long long>(call.player()->underrunCount()),
            static_cast<unsigned long long>(reference->underruns()), static_cast<long long>(delay.count()),
            static_cast<long long>(playedOut.count()));
        // A sanitizer build slows the decoding and the sound server's callbacks past real time, so the
        // figures are printed there but held to the bound only in builds that run at speed. How soon
        // playback starts depends on how loaded the machine is: bench_conversation's
        // PlayoutStartAtRealTimePace measures it.
        // Every frame given to the player was played, once: as much as the reference plays of the same.
        // The reference follows the player's pauses; one that lags behind it, having run dry where
        // the player did not, was paused with audio left, which it now plays out. In stalls of 50 ms
        // or more the reference has been seen to stop 20 to 45 ms short of the same audio, mostly
        // after it ran dry, so the two figures are judged like the underruns.
        reference->setPlaying(true);
        const double tailMs = double(kestro::test::unreadTailFrames(48000)) / 48 + 0.5;
        support::eventually([&] { return reference->playedMs() >= call.playedMs() - tailMs; }, 3s);
        const double playedMs = call.playedMs();
        const double referenceMs = reference->playedMs();
        if (std::abs(playedMs - referenceMs) > tailMs) {
            char text[120];
            std::snprintf(text, sizeof text, "%.1f ms played where the reference played %.1f ms of the same", playedMs,
                          referenceMs);
            found.fault(text);
        }
        if (support::underSanitizer()) return;
        const auto underruns = call.player()->underrunCount();
        found.compare("underruns", double(underruns), double(reference->underruns()));
        // The reference was given the audio when the player was: where both ran dry, the audio
        // came late, which only a stall excuses.
        if (underruns > 0 && reference->underruns() > 0) found.fault("the answer reached both players late");
    });
}

}  // namespace
