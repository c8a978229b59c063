// The real `kestro` binary against a realtime service that behaves as the real one does: newer than
// this client (a voice, a member and an event type it does not know), answering faster than the
// answer plays, and sending an answer at real-time pace with network jitter. What the headset
// plays is recorded from its sink's monitor, beside the same answer played by a plain player.

#include "e2e-app/installed_app.hpp"

#include "e2e-app/headset_recording.hpp"
#include "support/newer_service.hpp"

namespace {

using namespace e2e_app;
using support::ServiceBehaviour;
using support::SpokenAnswer;

class AnsweringService : public InstalledApp {
protected:
    // A four-second spoken answer to the exchange startCallWithOneExchange() has had.
    static SpokenAnswer noonAnswer() {
        auto answer = SpokenAnswer::lasting(4s, "It is noon.");
        answer.itemId = "item_noon";
        answer.responseId = "resp_noon";
        answer.previousItemId = "item_answer";
        return answer;
    }

    // Ends the call by its shortcut and returns the transcript posted.
    std::vector<std::string> endCall() {
        keys.chord({x11_test::Keysym::controlL, x11_test::Keysym::m});
        EXPECT_EQ(realtime.waitForClientClose(20s), std::optional<std::uint16_t>(1001)) << appLog();
        EXPECT_TRUE(support::eventually([&] { return !backend.requestsTo("/transcript").empty(); }, 20s)) << appLog();
        std::vector<std::string> lines;
        for (const auto& request : backend.requestsTo("/transcript"))
            for (const auto& entry : kestro::decodeTranscriptPayload(request.body).entries)
                lines.push_back(entry.role + ":" + entry.content);
        return lines;
    }

    // Plays a spoken answer paced as `behaviour` says and checks that the headset played it whole,
    // as it played the same answer given the same way to a plain player (again while the machine
    // stalled too much to judge, each time a new answer of the call).
    void answerAndListen(ServiceBehaviour behaviour, const char* what) {
        realtime.setBehaviour(behaviour);
        startCallWithOneExchange();
        if (HasFatalFailure()) return;
        const int answers = answerUntilJudged(what, realtime, pulseServer(), noonAnswer(), root);
        if (HasFatalFailure()) return;
        std::vector<std::string> expected{"user:Is anyone there?", "assistant:I am here."};
        expected.insert(expected.end(), std::size_t(answers), "assistant:It is noon.");
        EXPECT_EQ(endCall(), expected);
        EXPECT_FALSE(app->waitForExit(0ms)) << "the app ended by itself\n" << appLog();
    }
};

// A service newer than this client: "session.created" carries the voice "marin" and a member the
// client does not know, and an event of an unknown type follows. The call connects all the same:
// transcription is switched on with the session as the service gave it, the voice unchanged, and
// the transcript is posted.
TEST_F(AnsweringService, ANewerServiceWithAnUnknownVoiceConnectsAndTheCallGoesOn) {
    realtime.actAsNewerService();
    startCallWithOneExchange();
    if (HasFatalFailure()) return;
    auto update = firstFrame("session.update");
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ((*update)["session"]["voice"], support::kNewerVoice);
    EXPECT_EQ((*update)["session"]["input_audio_transcription"]["model"], "whisper-1");
    EXPECT_TRUE(support::eventually(
        [&] { return appLog().find(support::kNewerEventType) != std::string::npos; }, 10s))
        << "the unknown event type was not reported\n" << appLog();
    EXPECT_EQ(endCall(), (std::vector<std::string>{"user:Is anyone there?", "assistant:I am here."}));
    EXPECT_FALSE(app->waitForExit(0ms)) << "the app ended by itself\n" << appLog();
}

// The service sends an answer six times faster than it plays: the headset plays all of it.
TEST_F(AnsweringService, AnAnswerThatArrivesFasterThanItPlaysIsPlayedWholeAndPosted) {
    if (!onPath("parec")) GTEST_SKIP() << "parec is not installed (scripts/install-deps.sh installs it)";
    answerAndListen(ServiceBehaviour::fastAnswers(), "fast answer");
}

// Over a real network the deltas come at the pace they play, give or take tens of milliseconds.
TEST_F(AnsweringService, AnAnswerAtRealTimePaceWithJitterIsPlayedWholeAndPosted) {
    if (!onPath("parec")) GTEST_SKIP() << "parec is not installed (scripts/install-deps.sh installs it)";
    answerAndListen(ServiceBehaviour::realTimePace(30ms), "real-time pace, +-30 ms");
}

}  // namespace
