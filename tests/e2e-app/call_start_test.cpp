// Starting a call as a user does, with the real `kestro` binary: the words said right after
// Control-P while the backend still works on the call's credential, and a start given up with
// Control-M because the backend does not answer. The user's voice is played into a null sink whose
// monitor, remapped, is the default source (a monitor itself is not taken for a microphone).

#include "e2e-app/installed_app.hpp"

#include <cmath>
#include <iostream>
#include <numeric>
#include <span>

#include "support/machine_stalls.hpp"
#include "support/process_memory.hpp"
#include "support/sound_reference.hpp"

namespace {

using namespace e2e_app;
using Clock = std::chrono::steady_clock;

constexpr int voiceRate = 48000;
constexpr int wireRate = 24000;
constexpr auto window = 20ms;

struct Syllable {
    std::size_t begin, end;  // sample indices at voiceRate
};

// A made-up utterance of 1.8 s: eight voiced syllables (a 150-220 Hz fundamental with three
// harmonics, rising and falling loudness, each as loud as the next half) with short pauses.
struct Utterance {
    std::vector<std::int16_t> samples;
    std::vector<Syllable> syllables;

    static Utterance make() {
        Utterance made;
        const double lengths[] = {0.17, 0.14, 0.20, 0.12, 0.18, 0.15, 0.19, 0.16};
        const double pauses[] = {0.06, 0.05, 0.08, 0.04, 0.07, 0.05, 0.06, 0.0};
        const double pitches[] = {180, 150, 210, 170, 195, 160, 220, 175};
        const double levels[] = {0.5, 0.3, 0.45, 0.35, 0.55, 0.3, 0.4, 0.5};
        for (int s = 0; s < 8; ++s) {
            const auto count = static_cast<std::size_t>(lengths[s] * voiceRate);
            const std::size_t begin = made.samples.size();
            for (std::size_t i = 0; i < count; ++i) {
                const double t = static_cast<double>(i) / voiceRate;
                const double shape = std::sin(M_PI * static_cast<double>(i) / static_cast<double>(count));
                double value = 0;
                for (int h = 1; h <= 4; ++h) value += std::sin(2 * M_PI * pitches[s] * h * t) / h;
                made.samples.push_back(static_cast<std::int16_t>(value / 2.1 * levels[s] * shape * 32767));
            }
            made.syllables.push_back({begin, made.samples.size()});
            made.samples.resize(made.samples.size() + static_cast<std::size_t>(pauses[s] * voiceRate), 0);
        }
        return made;
    }
};

// Root mean square per 20 ms window.
std::vector<double> envelope(std::span<const std::int16_t> samples, int rate) {
    const auto size = static_cast<std::size_t>(rate * window.count() / 1000);
    std::vector<double> levels;
    for (std::size_t at = 0; at + size <= samples.size(); at += size) {
        double sum = 0;
        for (std::size_t i = at; i < at + size; ++i) sum += double(samples[i]) * samples[i];
        levels.push_back(std::sqrt(sum / static_cast<double>(size)));
    }
    return levels;
}

// Where `part` fits best in `whole` (by cosine similarity of its windows from `from` on), and how well.
std::pair<std::size_t, double> bestFit(const std::vector<double>& part, const std::vector<double>& whole,
                                       std::size_t from = 0) {
    std::pair<std::size_t, double> best{0, -1};
    const auto begin = part.begin() + static_cast<std::ptrdiff_t>(std::min(from, part.size()));
    const double partNorm = std::sqrt(std::inner_product(begin, part.end(), begin, 0.0));
    for (std::size_t lag = 0; lag + part.size() <= whole.size(); ++lag) {
        double dot = 0, norm = 0;
        for (std::size_t i = from; i < part.size(); ++i) {
            dot += part[i] * whole[lag + i];
            norm += whole[lag + i] * whole[lag + i];
        }
        const double similarity = norm > 0 ? dot / (partNorm * std::sqrt(norm)) : 0;
        if (similarity > best.second) best = {lag, similarity};
    }
    return best;
}

// What each syllable of `speech` brought of its share of the energy in `got` (an envelope with
// the utterance at `lag`): 1 when it came as loud as the rest, less when some of it is missing.
std::vector<double> syllableShares(const Utterance& speech, const std::vector<double>& said,
                                   const std::vector<double>& got, std::size_t lag) {
    // The levels differ by the path's gain.
    const double gain = std::accumulate(got.begin() + static_cast<std::ptrdiff_t>(lag),
                                        got.begin() + static_cast<std::ptrdiff_t>(lag + said.size()), 0.0) /
                        std::accumulate(said.begin(), said.end(), 0.0);
    const std::size_t perWindow = voiceRate * window.count() / 1000;
    std::vector<double> shares;
    for (const auto& syllable : speech.syllables) {
        double spoken = 0, received = 0;
        for (std::size_t w = syllable.begin / perWindow; w < syllable.end / perWindow; ++w) {
            spoken += said[w];
            received += got[lag + w];
        }
        shares.push_back(received / (spoken * gain));
    }
    return shares;
}

// Samples of -1 to 1 as 16-bit ones.
std::vector<std::int16_t> asInt16(const std::vector<float>& samples) {
    std::vector<std::int16_t> converted;
    converted.reserve(samples.size());
    for (float sample : samples) converted.push_back(static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767));
    return converted;
}

class StartingACall : public InstalledApp {
protected:
    std::string voiceSource() const override {
        return "load-module module-null-sink sink_name=kestro_mouth\n"
               "load-module module-remap-source master=kestro_mouth.monitor source_name=kestro_voice\n";
    }

    void launch() {
        e2e::ChildProcess store({KESTRO_APP_PATH, "--set-credential"}, appEnvironment(),
                                root / "set-credential.log", "app-credential\n");
        ASSERT_TRUE(store.succeeds(30s)) << fileText(root / "set-credential.log");
        app.emplace(std::vector<std::string>{KESTRO_APP_PATH}, appEnvironment(), root / "kestro.log");
        ASSERT_TRUE(support::eventually([&] { return !backend.requestsTo("/usage").empty(); }, 30s)) << appLog();
    }

    // The capture streams clients have open on the sound server (the remapping module's own is
    // not one); none when the server cannot be asked.
    std::optional<std::size_t> microphoneStreams() {
        fs::remove(root / "source-outputs.txt");
        e2e::ChildProcess list({"pactl", "list", "short", "source-outputs"}, {{"PULSE_SERVER", pulseServer()}},
                               root / "source-outputs.txt");
        if (!list.succeeds(5s)) return std::nullopt;
        std::istringstream lines(fileText(root / "source-outputs.txt"));
        std::size_t clients = 0;
        for (std::string line; std::getline(lines, line);) clients += line.find("protocol-native") != std::string::npos;
        return clients;
    }
    std::string streamsSeen() { return "pactl list short source-outputs:\n" + fileText(root / "source-outputs.txt"); }

    // The wire samples of every append the service received, in order.
    std::vector<std::int16_t> receivedSpeech() {
        std::vector<std::int16_t> samples;
        if (realtime.connectionCount() == 0) return samples;
        for (const auto& frame : realtime.frames()) {
            auto message = json::parse(frame.data, nullptr, false);
            if (!message.is_object() || message.value("type", "") != "input_audio_buffer.append") continue;
            auto bytes = realtime::base64Decode(message.value("audio", "")).value_or(realtime::Bytes{});
            const auto at = samples.size();
            samples.resize(at + bytes.size() / 2);
            std::memcpy(samples.data() + at, bytes.data(), bytes.size() / 2 * 2);
        }
        return samples;
    }
};

// The backend takes a second over the credential, and the user starts speaking about 100 ms after
// pressing Control-P: the service receives the whole utterance, its first syllables included.
TEST_F(StartingACall, WordsSaidRightAfterControlPReachTheServiceWholeThoughTheCredentialTakesASecond) {
    if (!onPath("pacat")) GTEST_SKIP() << "pacat is not installed (scripts/install-deps.sh installs it)";
    launch();
    if (HasFatalFailure()) return;
    // Until the hot keys are live, presses go nowhere: a first start, refused by the backend,
    // shows when they are.
    backend.enqueue("/session", support::ScriptedReply::text(503, "busy"));
    ASSERT_TRUE(startCallByKeyboard()) << appLog();
    ASSERT_TRUE(support::eventually([&] { return microphoneStreams() == 0u; }, 10s))
        << "the refused start still listens\n" << streamsSeen();

    backend.setReply("/session", support::ScriptedReply::json(
                                     200, R"({"client_secret":"ek_app","used":3,"total":10})")
                                     .after(1s));
    realtime.sendText(serverEvent("session.created", {{"session", realtimeSession(false)}}).dump());
    // What the player plays: a faint high tone first, whose start shows when the player is under
    // way and which marks, in what the service receives, how long the microphone listened before
    // the words; then the utterance; then silence.
    const auto speech = Utterance::make();
    constexpr auto lead = 1500ms;
    std::vector<std::int16_t> played;
    for (int i = 0; i < voiceRate * lead.count() / 1000; ++i)
        played.push_back(static_cast<std::int16_t>(300 * std::sin(2 * M_PI * 3000.0 * i / voiceRate)));
    played.insert(played.end(), speech.samples.begin(), speech.samples.end());
    played.resize(played.size() + voiceRate / 2, 0);
    std::ofstream(root / "speech.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(played.data()), static_cast<std::streamsize>(played.size() * 2));

    // A call start cannot be taken again within the case: one try, in which a plain recorder of
    // the microphone over the same seconds says what the machine let through of the words, and
    // the stalls measured are named if Kestro is short of it.
    support::judgeAgainstTheMachine("the words said right after Control-P", [&](support::SoundTry& found) {
        support::ReferenceRecorder reference(wireRate, "kestro_voice", pulseServer());
        ASSERT_EQ(reference.problem(), "");
        // The sink is listened to, to see when the player starts; then the player.
        const auto heardAtSink = root / "sink.raw";
        e2e::ChildProcess listener({"sh", "-c", "exec parec --raw --format=s16le --rate=48000 --channels=1 --latency-msec=10 "
                                                "--device=kestro_mouth.monitor > '" + heardAtSink.string() + "'"},
                                   {{"PULSE_SERVER", pulseServer()}}, root / "parec.log");
        std::this_thread::sleep_for(300ms);
        e2e::ChildProcess player({"sh", "-c", "exec pacat --playback --raw --format=s16le --rate=48000 --channels=1 "
                                              "--latency-msec=250 --device=kestro_mouth < '" + (root / "speech.raw").string() + "'"},
                                 {{"PULSE_SERVER", pulseServer()}}, root / "pacat.log");
        ASSERT_TRUE(support::eventually(
            [&] {
                const auto text = fileText(heardAtSink);
                for (std::size_t at = 0; at + 2 <= text.size(); at += 2) {
                    std::int16_t sample;
                    std::memcpy(&sample, text.data() + at, 2);
                    if (std::abs(sample) > 150) return true;
                }
                return false;
            },
            5s))
            << "the player never started\n" << fileText(root / "pacat.log") << fileText(root / "parec.log");
        const auto playing = Clock::now();
        // The user speaks 100 ms after pressing Control-P.
        std::this_thread::sleep_until(playing + lead - 100ms);
        const auto pressed = Clock::now();
        keys.chord({x11_test::Keysym::controlL, x11_test::Keysym::p});
        ASSERT_TRUE(support::eventually([&] { return backend.requestsTo("/session").size() == 2; }, 3s)) << appLog();
        std::optional<Clock::duration> firstAudio;
        ASSERT_TRUE(support::eventually(
            [&] {
                if (receivedSpeech().empty()) return false;
                firstAudio = Clock::now() - pressed;
                return true;
            },
            10s))
            << "no microphone audio reached the service\n" << appLog();
        // Everything played has been captured; a moment more lets the last of it through.
        const auto playedFor = std::chrono::milliseconds(played.size() * 1000 / voiceRate);
        ASSERT_TRUE(player.succeeds(10s)) << fileText(root / "pacat.log");
        std::this_thread::sleep_for(1500ms);

        const auto heard = receivedSpeech();
        const auto said = envelope(speech.samples, voiceRate);
        // Padded in front: words that began before the microphone opened still find their place.
        constexpr std::size_t pad = 15;
        auto got = envelope(heard, wireRate);
        got.insert(got.begin(), pad, 0.0);
        ASSERT_GE(got.size(), said.size() + pad) << heard.size() << " wire frames received\n" << appLog();
        // A sanitizer build opens the microphone some hundreds of milliseconds late (see the shares
        // below): there the envelope is compared from the second syllable on.
        const std::size_t from =
            support::underSanitizer() ? speech.syllables[1].begin / (voiceRate * window.count() / 1000) : 0;
        const auto [lag, similarity] = bestFit(said, got, from);
        const auto shares = syllableShares(speech, said, got, lag);
        const auto recorded = envelope(asInt16(reference.samples()), wireRate);
        ASSERT_GE(recorded.size(), said.size()) << "the reference recorded nothing";
        const auto [recordedLag, recordedSimilarity] = bestFit(said, recorded, from);
        const auto recordedShares = syllableShares(speech, said, recorded, recordedLag);
        auto below = [](double value, double least) { return std::max(least - value, 0.0); };
        found.compare("the envelope of what the service received, short of a similarity of 0.9 to what was said",
                      below(similarity, 0.9), below(recordedSimilarity, 0.9));
        // Each syllable arrived with its share of the energy.
        for (std::size_t s = 0; s < shares.size(); ++s) {
            const auto syllable = "syllable " + std::to_string(s);
            found.compare(syllable + " louder than it was said, beyond 1.35 times its share",
                          std::max(shares[s] - 1.35, 0.0), std::max(recordedShares[s] - 1.35, 0.0));
            // The microphone opens some tens of milliseconds after the press, more on a loaded
            // machine: the first syllable may lose its faint onset, never more than half of itself.
            // A sanitizer build opens the microphone some hundreds of milliseconds late: there the
            // first syllable is not counted.
            if (s == 0 && support::underSanitizer()) continue;
            const double least = s == 0 ? 0.5 : 0.65;
            found.compare(syllable + " missing or cut, short of " + (s == 0 ? "half" : "0.65") + " of its share",
                          below(shares[s], least), below(recordedShares[s], least));
        }

        // The words began 100 ms after the press; what the service received before them is how long
        // the microphone had been listening by then.
        const auto listenedBefore =
            std::chrono::milliseconds((static_cast<long>(lag) - static_cast<long>(pad)) * window.count());
        const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        std::cout << "[ measure  ] words began " << ms(playing + lead - pressed) << " ms after Control-P; the microphone "
                  << "was capturing from about " << ms(playing + lead - pressed - listenedBefore)
                  << " ms after it; the first audio reached the service " << ms(*firstAudio)
                  << " ms after it (the backend answered after 1000 ms); played " << playedFor.count() << " ms, received "
                  << heard.size() * 1000 / wireRate << " ms; envelope similarity " << similarity
                  << " (the reference recorder's " << recordedSimilarity << ")\n";
        RecordProperty("capture_began_after_ms", std::to_string(ms(playing + lead - pressed - listenedBefore)));
        RecordProperty("first_audio_at_service_ms", std::to_string(ms(*firstAudio)));
    }, 1);
    if (HasFatalFailure()) return;

    keys.chord({x11_test::Keysym::controlL, x11_test::Keysym::m});
    EXPECT_EQ(realtime.waitForClientClose(20s), std::optional<std::uint16_t>(1001)) << appLog();
}

// The backend does not answer: Control-M gives the start up at once. The credential request is
// cancelled, the microphone closed, nothing reaches the service, and the app is back where it
// was: the next Control-P starts a call.
TEST_F(StartingACall, ControlMGivesUpAStartWhoseBackendDoesNotAnswer) {
    launch();
    if (HasFatalFailure()) return;
    backend.setReply("/session", support::ScriptedReply::json(200, R"({"client_secret":"ek_late"})").after(60s));
    ASSERT_TRUE(startCallByKeyboard()) << appLog();
    EXPECT_TRUE(support::eventually([&] { return microphoneStreams() == 1u; }, 5s))
        << "the microphone is not open while the credential is asked for\n" << streamsSeen();

    const auto ended = Clock::now();
    keys.chord({x11_test::Keysym::controlL, x11_test::Keysym::m});
    ASSERT_TRUE(support::eventually([&] { return backend.abandoned() == std::vector<std::string>{"/session"}; }, 5s))
        << "the credential request is still waiting\n" << appLog();
    std::cout << "[ measure  ] the backend saw the request given up "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended).count()
              << " ms after Control-M\n";
    EXPECT_TRUE(support::eventually([&] { return microphoneStreams() == 0u; }, 5s))
        << "the microphone is still open\n" << streamsSeen();
    EXPECT_EQ(realtime.connectionCount(), 0u);

    backend.setReply("/session", support::ScriptedReply::json(200, R"({"client_secret":"ek_app","used":3,"total":10})"));
    realtime.sendText(serverEvent("session.created", {{"session", realtimeSession(false)}}).dump());
    keys.chord({x11_test::Keysym::controlL, x11_test::Keysym::p});
    ASSERT_TRUE(support::eventually([&] { return backend.requestsTo("/session").size() == 2; }, 5s))
        << "the next Control-P started no call\n" << appLog();
    ASSERT_TRUE(realtime.waitForConnection(1, 20s)) << appLog();
    EXPECT_EQ(realtime.handshake().header("Authorization"), "Bearer ek_app");
    ASSERT_TRUE(support::eventually([&] { return firstFrame("session.update").has_value(); }, 20s)) << appLog();
    keys.chord({x11_test::Keysym::controlL, x11_test::Keysym::m});
    EXPECT_EQ(realtime.waitForClientClose(20s), std::optional<std::uint16_t>(1001)) << appLog();
    EXPECT_TRUE(backend.requestsTo("/transcript").empty());
}

}  // namespace
