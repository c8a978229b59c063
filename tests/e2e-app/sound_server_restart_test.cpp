// The real `kestro` binary in a call on each sound server a desktop runs, PulseAudio and PipeWire
// (pipewire-pulse), the server owned by the case: an answer at real-time pace plays as a plain
// player fed the same way plays it on the same headset; the server taken away for 2 s and brought
// back leaves a call that hears the user again and plays the next answer; a server back before
// the headset's microphone never lets the service hear the call's own answer through the
// headset's monitor; a server gone for good ends the call with its transcript posted.

#include "e2e-app/installed_app.hpp"
#include "e2e-app/headset_recording.hpp"

#include <cmath>
#include <iostream>

namespace {

using namespace e2e_app;
using support::ServiceBehaviour;
using support::SoundServerKind;
using support::SpokenAnswer;
using Clock = std::chrono::steady_clock;

class SoundServerCall : public InstalledApp, public ::testing::WithParamInterface<SoundServerKind> {
protected:
    std::optional<SoundServerKind> ownSoundServer() const override { return GetParam(); }
    const char* server() const { return support::soundServerName(GetParam()); }

    // Answers of 4 s at real-time pace with jitter, saying `said`, the first after `previous`,
    // until what the headset played of one is judged (see answerUntilJudged); how many were sent.
    int answerUntilJudged(const std::string& what, const std::string& id, const std::string& previous,
                          const std::string& said) {
        realtime.setBehaviour(ServiceBehaviour::realTimePace(30ms));
        return e2e_app::answerUntilJudged(std::string(server()) + ", " + what, realtime, pulseServer(),
                                          answer(id, previous, said), root);
    }

    // The transcript of the exchange startCallWithOneExchange() had, and `answers` times `said`.
    static std::vector<std::string> transcriptWith(int answers, const std::string& said) {
        std::vector<std::string> lines{"user:Is anyone there?", "assistant:I am here."};
        lines.insert(lines.end(), std::size_t(answers), "assistant:" + said);
        return lines;
    }

    // Loud microphone audio among the frames the server received from index `from` on.
    bool microphoneHeardSince(std::size_t from) {
        const auto frames = realtime.frames();
        for (std::size_t i = from; i < frames.size(); ++i) {
            auto message = json::parse(frames[i].data, nullptr, false);
            if (!message.is_object() || message.value("type", "") != "input_audio_buffer.append") continue;
            auto bytes = realtime::base64Decode(message.value("audio", "")).value_or(realtime::Bytes{});
            for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
                std::int16_t sample;
                std::memcpy(&sample, bytes.data() + at, 2);
                if (std::abs(static_cast<int>(sample)) > 1000) return true;
            }
        }
        return false;
    }

    static SpokenAnswer answer(const std::string& id, const std::string& previous, const std::string& said) {
        auto made = SpokenAnswer::lasting(4s, said);
        made.itemId = "item_" + id;
        made.responseId = "resp_" + id;
        made.previousItemId = previous;
        return made;
    }
};

TEST_P(SoundServerCall, AnAnswerAtRealTimePacePlaysWholeBesideAPlainPacatAndTheTranscriptIsPosted) {
    if (!onPath("parec")) GTEST_SKIP() << "parec is not installed (scripts/install-deps.sh installs it)";
    startCallWithOneExchange();
    if (HasFatalFailure()) return;
    // The plain player beside it is pacat's part, in the test's own process.
    const int answers = answerUntilJudged("an answer at real-time pace", "noon", "item_answer", "It is noon.");
    if (HasFatalFailure()) return;

    keys.chord({x11_test::Keysym::controlL, x11_test::Keysym::m});
    EXPECT_EQ(realtime.waitForClientClose(20s), std::optional<std::uint16_t>(1001)) << appLog();
    ASSERT_TRUE(support::eventually([&] { return !backend.requestsTo("/transcript").empty(); }, 20s)) << appLog();
    EXPECT_EQ(postedTranscripts(), (std::vector<std::vector<std::string>>{transcriptWith(answers, "It is noon.")}));
}

TEST_P(SoundServerCall, AfterItsSoundServerRestartsTheCallHearsTheUserAgainAndTheNextAnswerIsHeard) {
    if (!onPath("parec")) GTEST_SKIP() << "parec is not installed (scripts/install-deps.sh installs it)";
    startCallWithOneExchange();
    if (HasFatalFailure()) return;

    soundServer->takeAway();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(soundServer->bringBack(), "");
    const auto back = Clock::now();
    const auto framesThen = realtime.frames().size();
    ASSERT_TRUE(support::eventually([&] { return microphoneHeardSince(framesThen); }, 3s))
        << "no microphone audio reached the service within 3 s of " << server() << " being back\n" << appLog();
    const auto heardAgain = Clock::now() - back;
    std::cout << "[ measure  ] " << server() << ": microphone audio reached the service "
              << std::chrono::duration_cast<std::chrono::milliseconds>(heardAgain).count()
              << " ms after the server was back\n";
    // Said once the player's stream is open too, a moment after the microphone's.
    EXPECT_TRUE(support::eventually(
        [&] { return appLog().find("lost the connection to the sound server and made it again") != std::string::npos; },
        3s))
        << appLog();

    const int answers = answerUntilJudged("the answer after the restart", "after", "item_answer", "Still here.");
    if (HasFatalFailure()) return;

    keys.chord({x11_test::Keysym::controlL, x11_test::Keysym::m});
    ASSERT_TRUE(support::eventually([&] { return !backend.requestsTo("/transcript").empty(); }, 20s)) << appLog();
    EXPECT_EQ(postedTranscripts(), (std::vector<std::vector<std::string>>{transcriptWith(answers, "Still here.")}));
    EXPECT_FALSE(app->waitForExit(0ms)) << "the app ended by itself\n" << appLog();
}

TEST_P(SoundServerCall, BackBeforeTheHeadsetsMicrophoneTheCallDoesNotHearItsOwnAnswerAndHearsTheUserOnceItComes) {
    if (!onPath("parec")) GTEST_SKIP() << "parec is not installed (scripts/install-deps.sh installs it)";
    startCallWithOneExchange();
    if (HasFatalFailure()) return;

    realtime.setBehaviour(ServiceBehaviour::realTimePace(30ms));
    // The call gives a microphone 10 s to follow its server: the reference plays once it has come,
    // and a try that has to be judged again takes the server away again. The call takes a loss
    // within 10 s of being back for more of the same trouble, with the first loss's bound, so
    // such a try waits that out first.
    int answers = 0;
    std::optional<Clock::time_point> microphoneHeard;
    const std::string what = std::string(server()) + ", the answer before the microphone is back";
    support::judgeAgainstTheMachine(what, [&](support::SoundTry& found) {
        if (microphoneHeard) std::this_thread::sleep_until(*microphoneHeard + 11s);
        soundServer->takeAway();
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(soundServer->bringBack(false), "");
        bool ok = false;
        const auto output = soundServer->pactl("set-default-source kestro_headset.monitor", &ok);
        ASSERT_TRUE(ok) << output;
        const auto framesThen = realtime.frames().size();
        const auto id = "alone" + std::to_string(++answers);
        const auto previous = answers == 1 ? "item_answer" : "item_alone" + std::to_string(answers - 1);
        const auto heard = hearAnswer(realtime, pulseServer(), answer(id, previous, "Still here."), root, id, [&] {
            // The answer played into the headset, whose monitor carries it: none of it reached the
            // service.
            EXPECT_FALSE(microphoneHeardSince(framesThen)) << "the service heard the call's own answer\n" << appLog();

            ASSERT_EQ(soundServer->addMicrophone(), "");
            const auto back = Clock::now();
            const auto framesBack = realtime.frames().size();
            ASSERT_TRUE(support::eventually([&] { return microphoneHeardSince(framesBack); }, 3s))
                << "no microphone audio reached the service within 3 s of the microphone being back\n" << appLog();
            microphoneHeard = Clock::now();
            std::cout << "[ measure  ] " << server() << ": microphone audio reached the service "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()
                      << " ms after the microphone was back\n";
        });
        ASSERT_TRUE(heard) << appLog();
        measure(what + ", try " + std::to_string(answers), *heard);
        compareWithReference(found, *heard);
    });
    if (HasFatalFailure()) return;

    keys.chord({x11_test::Keysym::controlL, x11_test::Keysym::m});
    ASSERT_TRUE(support::eventually([&] { return !backend.requestsTo("/transcript").empty(); }, 20s)) << appLog();
    EXPECT_EQ(postedTranscripts(), (std::vector<std::vector<std::string>>{transcriptWith(answers, "Still here.")}));
}

TEST_P(SoundServerCall, ASoundServerGoneForGoodEndsTheCallWithin12SecondsWithItsTranscriptPosted) {
    startCallWithOneExchange();
    if (HasFatalFailure()) return;
    soundServer->takeAway();
    const auto gone = Clock::now();
    ASSERT_TRUE(support::eventually([&] { return !backend.requestsTo("/transcript").empty(); }, 13s)) << appLog();
    const auto ended = Clock::now() - gone;
    std::cout << "[ measure  ] " << server() << " gone for good: the transcript was posted "
              << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms later\n";
    EXPECT_LE(ended, 12s);
    EXPECT_EQ(postedTranscripts(),
              (std::vector<std::vector<std::string>>{{"user:Is anyone there?", "assistant:I am here."}}));
    EXPECT_EQ(realtime.waitForClientClose(10s), std::optional<std::uint16_t>(1001)) << appLog();
    const auto log = appLog();
    EXPECT_NE(log.find("the call is ended, its microphone and speaker are gone"), std::string::npos) << log;
    EXPECT_FALSE(app->waitForExit(0ms)) << "the app ended by itself\n" << appLog();
}

INSTANTIATE_TEST_SUITE_P(OnEachServer, SoundServerCall,
                         ::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         [](const auto& info) { return std::string(support::soundServerName(info.param)); });

}  // namespace
