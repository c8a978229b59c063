#pragma once
// What the headset plays, recorded from its sink's monitor (16-bit mono at 24 kHz) and read back
// as the stretch in which it sounded and where its tone is not whole; and the reference an answer
// Kestro plays is held to. A shared machine stalls for tens of milliseconds now and then, the
// sound server included, so the headset is not held to an ideal machine: the same answer, given
// the same way to a plain player with the buffer Kestro's player asks for, plays on the same
// headset in the same try and is recorded the same way. What the reference lacks too is the
// machine's; what Kestro lacks alone is Kestro's.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/audio_signals.hpp"
#include "support/machine_stalls.hpp"
#include "support/realtime_events.hpp"
#include "support/realtime_server.hpp"

namespace e2e_app {

constexpr int recordRate = 24000;
constexpr std::size_t windowFrames = recordRate / 50;  // 20 ms

// The sounding stretch of a recording, in 20 ms windows, and the faults of the 440 Hz tone the
// answers are made of, between its first and last sounding samples: breaks where audio was
// skipped or repeated, holes (silences of 64 samples or more) where it came late.
struct Played {
    std::size_t first = 0, last = 0;  // first and one past the last sounding window
    std::size_t gaps = 0;             // silent windows between them
    kestro::test::ToneFaults tone;
    std::chrono::milliseconds sounding() const { return std::chrono::milliseconds((last - first - gaps) * 20); }
};

// What the headset played of one answer: Kestro's, and the reference's after it.
struct HeardAnswer {
    Played kestro, reference;
    std::chrono::milliseconds length{0};     // of the answer's audio
    std::chrono::milliseconds delivered{0};  // from its first audio delta to its "response.done"
};

// Sends `answer` through `realtime`, paced as its behaviour says, and records what the headset
// plays until the answer has played out; runs `meanwhile` (when given); then gives the reference
// player the same audio on the same schedule, starting it as Kestro starts an answer, and records
// that the same way. The recordings go to `folder`, named after `name`. Nothing, with a failure
// said, when the answer was not sent, `meanwhile` failed fatally or the reference could not play.
std::optional<HeardAnswer> hearAnswer(support::RealtimeServer& realtime, const std::string& pulseServer,
                                      const support::SpokenAnswer& answer, const std::filesystem::path& folder,
                                      const std::string& name, const std::function<void()>& meanwhile = {});

// Holds what the headset played of Kestro's answer to what it played of the reference's: as much
// of it sounding (within 200 ms of its length), no more breaks in its tone and no more silences
// inside it. The reference itself sounds its whole length.
void compareWithReference(support::SoundTry& found, const HeardAnswer& heard);

// Prints the figures of both as a "[ measure  ]" line about `what`.
void measure(const std::string& what, const HeardAnswer& heard);

// Sends `answer` and compares what the headset played of it with the reference, again while the
// machine stalled too much to judge (see support::judgeAgainstTheMachine). Each answer after the
// first is a copy of it that follows the one before: "item_x" becomes "item_x_2", "item_x_3"...
// Returns how many answers were sent.
int answerUntilJudged(const std::string& what, support::RealtimeServer& realtime, const std::string& pulseServer,
                      const support::SpokenAnswer& answer, const std::filesystem::path& folder);

}  // namespace e2e_app
