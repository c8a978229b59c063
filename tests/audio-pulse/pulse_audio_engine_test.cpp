#include "platform/audio/pulse_audio_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_device_facts.hpp"
#include "pulse_fixture.hpp"
#include "support/audio_signals.hpp"
#include "support/machine_stalls.hpp"
#include "support/sound_reference.hpp"

namespace {

using namespace std::chrono_literals;
using platform::AudioFormat;
using platform::PcmBuffer;
using platform::PulseAudioEngine;
using Clock = std::chrono::steady_clock;

// The threads of this process. A sanitizer runtime (ThreadSanitizer's background thread) starts
// a thread of its own along with the first one the program makes, so one thread is made and
// joined first: what the count then finds is the program's own.
std::size_t threadCount() {
    static const bool runtimeThreadsStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreadsStarted;
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Collects what the audio threads hand over, with its arrival times, and lets the test wait for
// a number of items.
template <class T>
struct Collected {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<T> items;
    std::vector<Clock::time_point> times;
    std::atomic<bool> onTestThread = false;
    const std::thread::id testThread = std::this_thread::get_id();

    void add(T item) {
        if (std::this_thread::get_id() == testThread) onTestThread = true;
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
        times.push_back(Clock::now());
        arrived.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return items.size() >= count; });
    }
    std::vector<T> list() {
        std::lock_guard lock(mutex);
        return items;
    }
};

struct Recorder : Collected<std::shared_ptr<PcmBuffer>> {
    platform::AudioEngine::TapBlock block() {
        return [this](std::shared_ptr<PcmBuffer> buffer) { add(std::move(buffer)); };
    }
};

struct Completions : Collected<int> {
    platform::PlayerNode::Completion completion(int id) {
        return [this, id] { add(id); };
    }
};

std::vector<float> concatenate(const std::vector<std::shared_ptr<PcmBuffer>>& buffers) {
    std::vector<float> samples;
    for (const auto& buffer : buffers) {
        auto channel = kestro::test::firstChannel(*buffer);
        samples.insert(samples.end(), channel.begin(), channel.end());
    }
    return samples;
}

int64_t playerSampleTime(const platform::PlayerNode& player) {
    auto render = player.lastRenderTime();
    if (!render) return -1;
    auto time = player.playerTime(*render);
    return time ? time->sampleTime : -1;
}

// A player connected in `format` on the started engine.
std::shared_ptr<platform::PlayerNode> startedPlayer(PulseAudioEngine& engine, const AudioFormat& format) {
    auto node = engine.makePlayerNode();
    engine.attach(node);
    engine.connect(node, format);
    engine.start();
    return node;
}

TEST(PulseAudioEngine, CapturesTheDefaultSourceInExactTapBuffersThatConvertToTheWireRate) {
    KESTRO_REQUIRE_PULSE();
    // Nothing lost or doubled between buffers: a gap would break the sine's phase, a step far
    // larger than a 440 Hz tone makes between two samples at 24 kHz. The test server's tone is no
    // microphone: a loaded machine breaks it at the source now and then (PipeWire's feeder of it
    // runs dry, or a cycle is missed), so a plain recorder of the same source over the same
    // seconds says which breaks are the machine's.
    support::judgeAgainstTheMachine("the captured tone", [](support::SoundTry& found) {
        Recorder recorder;  // outlives the engine, whose capture thread feeds it to the end
        support::ReferenceRecorder reference(24000);
        ASSERT_EQ(reference.problem(), "");
        PulseAudioEngine engine;
        const auto mic = engine.inputFormat();
        EXPECT_EQ(mic, AudioFormat::float32(48000, 1));

        engine.installTap(4096, recorder.block());
        engine.prepare();
        engine.start();
        ASSERT_TRUE(recorder.waitFor(1));
        // Some sources (the test server's sine among them) deliver in blocks of up to two seconds;
        // watch long enough to see two.
        std::this_thread::sleep_for(3000ms);
        engine.removeTap();
        engine.stop();
        EXPECT_FALSE(engine.isRunning());
        EXPECT_FALSE(recorder.onTestThread);

        auto buffers = recorder.list();
        auto converter = engine.makeConverter(mic, AudioFormat::int16(24000, 1));
        std::vector<float> wire;
        for (auto& buffer : buffers) {
            EXPECT_EQ(buffer->frameLength(), 4096u);
            EXPECT_EQ(buffer->format(), mic);
            auto output = PcmBuffer::make(converter->outputFormat(), 2048);
            bool given = false;
            converter->convert(
                *output,
                [&](uint32_t, platform::AudioConverter::InputStatus& status) -> std::shared_ptr<const PcmBuffer> {
                    status = given ? platform::AudioConverter::InputStatus::noDataNow
                                   : platform::AudioConverter::InputStatus::haveData;
                    auto result = given ? nullptr : buffer;
                    given = true;
                    return result;
                });
            auto samples = kestro::test::firstChannel(*output);
            wire.insert(wire.end(), samples.begin(), samples.end());
        }
        ASSERT_GT(wire.size(), 2048u + 24000u);
        const auto heard = reference.samples();
        ASSERT_GT(heard.size(), 2400u + 24000u) << "the reference recorded nothing";
        // Past the resampler's start on either side.
        const auto steady = std::span(wire).subspan(2048);
        const auto referenceSteady = std::span(heard).subspan(2400);
        const auto faults = kestro::test::toneFaults(steady, 440, 24000);
        const auto referenceFaults = kestro::test::toneFaults(referenceSteady, 440, 24000);
        EXPECT_GT(faults.peak, 0.01f);
        found.compare("breaks in the tone", double(faults.breaks), double(referenceFaults.breaks));
        found.compare("holes in the tone", double(faults.holes), double(referenceFaults.holes));
        // A server that misses cycles leaves holes in every recording; one mostly of holes says
        // nothing of the tone.
        const bool holey = faults.byHoles >= steady.size() / 10;
        const bool referenceHoley = referenceFaults.byHoles >= referenceSteady.size() / 10;
        if (holey) found.fault(referenceHoley ? "both recordings are mostly holes" : "the recording is mostly holes");
        const bool whole = kestro::test::dominantFrequency(steady.first(24000), 24000) == 440;
        const bool referenceWhole = kestro::test::dominantFrequency(referenceSteady.first(24000), 24000) == 440;
        if (!whole && referenceWhole) found.fault("the first second is not a 440 Hz tone");

        // The server's clock paces the capture: about 24000 converted frames per second. Arrivals
        // come in groups when the source delivers in blocks; the frames after the first group are
        // those captured since it arrived.
        std::lock_guard lock(recorder.mutex);
        const auto& times = recorder.times;
        std::size_t firstGroup = 1;
        while (firstGroup < times.size() && times[firstGroup] - times[firstGroup - 1] < 500ms) ++firstGroup;
        if (firstGroup == times.size()) firstGroup = 1;  // a steady source: one long group
        ASSERT_LT(firstGroup, times.size());
        double seconds = std::chrono::duration<double>(times.back() - times[firstGroup - 1]).count();
        double perSecond = double(times.size() - firstGroup) * 2048 / seconds;
        // A stalled server captures late, and catches up late.
        if (perSecond < 24000 * 0.75 || perSecond > 24000 * 1.25) {
            found.fault("captured at " + std::to_string(int(perSecond)) + " frames a second at the wire rate");
        }
    });
}

TEST(PulseAudioEngine, PlaysScheduledBuffersIntoTheSinkAndCompletesThemInOrder) {
    KESTRO_REQUIRE_PULSE();
    const auto out = AudioFormat::float32(48000, 1);
    // Declared first, so that both outlive the engines whose threads deliver to them.
    Recorder recorder;
    Completions completions;
    PulseAudioEngine player;
    auto node = startedPlayer(player, out);

    // A second engine records what reaches the null sink, through its monitor.
    kestro::test::pactl("set-default-source kestro_null.monitor");
    PulseAudioEngine listener;
    AudioFormat monitor;
    try {
        monitor = listener.inputFormat();
    } catch (...) {
        kestro::test::pactl("set-default-source kestro_sine");
        throw;
    }
    kestro::test::pactl("set-default-source kestro_sine");
    listener.installTap(4096, recorder.block());
    listener.start();

    for (int i = 0; i < 10; ++i) {
        node->scheduleBuffer(kestro::test::makeSine(out, 4800, 660, 0.5, uint64_t(i) * 4800),
                             completions.completion(i));
    }
    node->play();
    ASSERT_TRUE(completions.waitFor(10));
    EXPECT_EQ(completions.list(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_LE(playerSampleTime(*node), 48000);
    EXPECT_GE(playerSampleTime(*node), 48000 - kestro::test::unreadTailFrames(48000));
    EXPECT_EQ(node->lastRenderTime()->sampleRate, 48000);

    std::size_t recorded = recorder.list().size();
    recorder.waitFor(recorded + 4, 2s);
    listener.stop();
    auto samples = concatenate(recorder.list());
    // Keep the loudest second: that is where the tone went through.
    ASSERT_GT(samples.size(), std::size_t(monitor.sampleRate));
    double bestRms = 0;
    std::size_t bestStart = 0;
    for (std::size_t start = 0; start + std::size_t(monitor.sampleRate) / 4 <= samples.size();
         start += 1024) {
        double level =
            kestro::test::rms(std::span(samples).subspan(start, std::size_t(monitor.sampleRate) / 4));
        if (level > bestRms) {
            bestRms = level;
            bestStart = start;
        }
    }
    EXPECT_GT(bestRms, 0.2);
    auto loud = std::span(samples).subspan(bestStart, std::size_t(monitor.sampleRate) / 4);
    EXPECT_NEAR(kestro::test::dominantFrequency(loud, monitor.sampleRate), 660, 5);
}

TEST(PulseAudioEngine, StopDropsEverythingScheduledAndRestartsThePlayerTimeWhilePauseHolds) {
    KESTRO_REQUIRE_PULSE();
    const auto out = AudioFormat::int16(24000, 2, false);
    Completions completions;  // outlives the engine, which completes what it drops
    PulseAudioEngine engine;
    auto node = startedPlayer(engine, out);

    for (int i = 0; i < 5; ++i)
        node->scheduleBuffer(kestro::test::makeSine(out, 24000, 300), completions.completion(i));
    node->play();
    auto deadline = Clock::now() + 5s;
    while (playerSampleTime(*node) <= 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GT(playerSampleTime(*node), 0);

    node->pause();
    std::this_thread::sleep_for(50ms);  // let the cork reach the server and a timing update come back
    auto paused = node->lastRenderTime();
    ASSERT_TRUE(paused.has_value());
    EXPECT_EQ(node->playerTime(*paused), std::nullopt);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(node->lastRenderTime()->sampleTime, paused->sampleTime);
    EXPECT_TRUE(completions.list().empty());

    node->play();
    node->stop();
    ASSERT_TRUE(completions.waitFor(5, 2s));  // dropped, not played: far sooner than 5 s
    EXPECT_EQ(completions.list(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(node->isPlaying());

    node->scheduleBuffer(kestro::test::makeSine(out, 4800, 300), completions.completion(5));
    node->play();
    ASSERT_TRUE(completions.waitFor(6));
    EXPECT_LE(playerSampleTime(*node), 4800);
    EXPECT_GE(playerSampleTime(*node), 4800 - kestro::test::unreadTailFrames(24000));
}

TEST(PulseAudioEngine, AudioScheduledAfterThePlayerRanDryCountsAsAnUnderrunUntilAStop) {
    KESTRO_REQUIRE_PULSE();
    const auto out = AudioFormat::int16(24000, 1, false);
    // A stalled machine makes a player run dry where it should not; a plain player with the same
    // buffer, fed the same way at the same moments, counts what the machine did.
    support::judgeAgainstTheMachine("underruns counted", [&](support::SoundTry& found) {
        Completions completions;  // outlives the engine, which completes what it drops
        support::ReferencePlayer reference(out);
        ASSERT_EQ(reference.problem(), "");
        PulseAudioEngine engine;
        auto node = startedPlayer(engine, out);
        auto schedule = [&](int id) {
            auto tone = kestro::test::makeSine(out, 2400, 300, 0.5, uint64_t(id) * 2400);
            node->scheduleBuffer(tone, completions.completion(id));
            reference.schedule(*tone);
        };
        struct Counts {
            uint64_t kestro, reference;
        };
        auto counts = [&] { return Counts{node->underrunCount(), reference.underruns()}; };

        // Back to back: no underrun.
        schedule(0);
        schedule(1);
        node->play();
        reference.setPlaying(true);
        ASSERT_TRUE(completions.waitFor(2));
        const auto backToBack = counts();

        // The next buffer comes after the output ran out while playing: one gap.
        std::this_thread::sleep_for(100ms);
        schedule(2);
        ASSERT_TRUE(completions.waitFor(3));
        const auto afterTheGap = counts();

        // Running out and then being stopped is no gap.
        std::this_thread::sleep_for(100ms);
        node->stop();
        reference.stop();
        schedule(3);
        node->play();
        reference.setPlaying(true);
        ASSERT_TRUE(completions.waitFor(4));
        const auto afterTheStop = counts();

        // The gap made on purpose is counted whatever the machine did, and nothing is taken back.
        EXPECT_GE(afterTheGap.kestro, backToBack.kestro + 1) << "the gap was not counted";
        EXPECT_GE(afterTheStop.kestro, afterTheGap.kestro);
        found.compare("underruns back to back", double(backToBack.kestro), double(backToBack.reference));
        found.compare("underruns at the gap", double(afterTheGap.kestro - backToBack.kestro),
                      double(std::max<uint64_t>(afterTheGap.reference - backToBack.reference, 1)));
        found.compare("underruns after the stop", double(afterTheStop.kestro - afterTheGap.kestro),
                      double(afterTheStop.reference - afterTheGap.reference));
    });
}

TEST(PulseAudioEngine, EngineStopAndDestructionCompleteEverythingAndEndEveryThread) {
    KESTRO_REQUIRE_PULSE();
    const auto before = threadCount();
    // Both outlive the engine: its threads deliver to them until it is gone.
    Completions completions;
    Recorder recorder;
    {
        PulseAudioEngine engine;
        auto node = engine.makePlayerNode();
        engine.attach(node);
        engine.connect(node, engine.inputFormat());
        engine.installTap(4096, recorder.block());
        engine.start();
        // Fifteen seconds of sound: played out, the last would complete long after the wait
        // below gives up (a loaded machine may take seconds to hand over the completions).
        for (int i = 0; i < 3; ++i) {
            node->scheduleBuffer(kestro::test::makeSine(node->outputFormat(), 48000 * 5, 300),
                                 completions.completion(i));
        }
        node->play();
        ASSERT_TRUE(recorder.waitFor(2));
        engine.stop();
        ASSERT_TRUE(completions.waitFor(3));
        EXPECT_EQ(node->lastRenderTime(), std::nullopt);

        // Started again, it plays what is scheduled next; destruction drops it.
        engine.start();
        node->scheduleBuffer(kestro::test::makeSine(node->outputFormat(), 48000 * 5, 300),
                             completions.completion(3));
        node->play();
    }
    EXPECT_EQ(completions.list(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(threadCount(), before) << "a thread of the engine outlived it";
}

TEST(PulseAudioEngine, WithoutAServerThereAreNoFactsAndStartAndInputFailWithTheirOwnErrors) {
    const char* previous = std::getenv("PULSE_SERVER");
    std::string saved = previous ? previous : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/kestro-no-server", 1);
    EXPECT_FALSE(platform::defaultOutputDeviceFacts().has_value());
    EXPECT_FALSE(platform::hasMicrophone());
    {
        PulseAudioEngine engine;
        EXPECT_THROW(engine.inputFormat(), platform::NoInputDeviceError);
        EXPECT_THROW(engine.start(), platform::AudioEngineStartError);
        EXPECT_FALSE(engine.isRunning());
        auto node = engine.makePlayerNode();
        engine.attach(node);
        engine.connect(node, AudioFormat::float32(48000, 1));
        EXPECT_EQ(node->lastRenderTime(), std::nullopt);
        EXPECT_THROW(engine.connect(node, AudioFormat::float32(48000.5, 1)), std::invalid_argument);
    }
    if (previous) {
        setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

}  // namespace
