#pragma once
// An audio engine that passes everything to another engine (a FakeAudioEngine, or the real one)
// and keeps the player made on it, so that tests (and benchmarks) can look at what was scheduled
// for the conversation's player and how it played. On a real sound server it can also play
// everything scheduled on that player through a plain reference player with the same buffer, at
// the same moments: what the machine did to playback in the same seconds.

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/audio/fake_audio_engine.hpp"
#include "support/sound_reference.hpp"

namespace support {

// A player that passes everything to the engine's own and to a reference player beside it.
class MirroredPlayer : public platform::PlayerNode {
public:
    explicit MirroredPlayer(std::shared_ptr<platform::PlayerNode> player) : player_(std::move(player)) {}
    const std::shared_ptr<platform::PlayerNode>& inner() const { return player_; }
    // Made once the player's format is known.
    void mirrorIn(const platform::AudioFormat& format) {
        std::lock_guard lock(mutex_);
        if (!reference_) reference_ = std::make_shared<ReferencePlayer>(format);
    }
    std::shared_ptr<ReferencePlayer> reference() const {
        std::lock_guard lock(mutex_);
        return reference_;
    }

    platform::AudioFormat outputFormat() const override { return player_->outputFormat(); }
    void scheduleBuffer(std::shared_ptr<const platform::PcmBuffer> buffer, Completion onPlayedBack) override {
        if (auto mirror = reference()) mirror->schedule(*buffer);
        player_->scheduleBuffer(std::move(buffer), std::move(onPlayedBack));
    }
    void play() override {
        if (auto mirror = reference()) mirror->setPlaying(true);
        player_->play();
    }
    void pause() override {
        if (auto mirror = reference()) mirror->setPlaying(false);
        player_->pause();
    }
    void stop() override {
        if (auto mirror = reference()) mirror->stop();
        player_->stop();
    }
    bool isPlaying() const override { return player_->isPlaying(); }
    uint64_t underrunCount() const override { return player_->underrunCount(); }
    std::optional<platform::AudioTime> lastRenderTime() const override { return player_->lastRenderTime(); }
    std::optional<platform::AudioTime> playerTime(const platform::AudioTime& time) const override {
        return player_->playerTime(time);
    }

private:
    std::shared_ptr<platform::PlayerNode> player_;
    mutable std::mutex mutex_;
    std::shared_ptr<ReferencePlayer> reference_;
};

class EngineProbe : public platform::AudioEngine {
public:
    // With `mirrored`, the player it makes plays beside a reference player (a real sound server only).
    explicit EngineProbe(std::shared_ptr<platform::AudioEngine> engine, bool mirrored = false)
        : engine_(std::move(engine)), mirrored_(mirrored) {}
    std::shared_ptr<platform::PlayerNode> player() const {
        std::lock_guard lock(mutex_);
        return player_;
    }
    // The reference player beside the player, once the player is connected (when mirrored).
    std::shared_ptr<ReferencePlayer> reference() const {
        std::lock_guard lock(mutex_);
        auto mirrored = std::dynamic_pointer_cast<MirroredPlayer>(player_);
        return mirrored ? mirrored->reference() : nullptr;
    }

    platform::AudioFormat inputFormat() override { return engine_->inputFormat(); }
    void installTap(uint32_t bufferSize, TapBlock block) override {
        tapBufferSize = bufferSize;
        engine_->installTap(bufferSize, std::move(block));
    }
    void removeTap() override { engine_->removeTap(); }
    std::shared_ptr<platform::PlayerNode> makePlayerNode() override {
        std::lock_guard lock(mutex_);
        player_ = engine_->makePlayerNode();
        if (mirrored_) player_ = std::make_shared<MirroredPlayer>(player_);
        return player_;
    }
    void attach(const std::shared_ptr<platform::PlayerNode>& p) override { engine_->attach(own(p)); }
    bool isAttached(const platform::PlayerNode& p) const override { return engine_->isAttached(own(p)); }
    void connect(const std::shared_ptr<platform::PlayerNode>& p, const platform::AudioFormat& f) override {
        engine_->connect(own(p), f);
        if (auto* mirrored = dynamic_cast<MirroredPlayer*>(p.get())) mirrored->mirrorIn(f);
    }
    void disconnectNodeInput(const platform::PlayerNode& p) override { engine_->disconnectNodeInput(own(p)); }
    void disconnectNodeOutput(const platform::PlayerNode& p) override { engine_->disconnectNodeOutput(own(p)); }
    void prepare() override { engine_->prepare(); }
    void start() override { engine_->start(); }
    void stop() override { engine_->stop(); }
    void reset() override { engine_->reset(); }
    bool isRunning() const override { return engine_->isRunning(); }
    void setFailureHandler(FailureHandler handler) override { engine_->setFailureHandler(std::move(handler)); }
    std::unique_ptr<platform::AudioConverter> makeConverter(const platform::AudioFormat& from,
                                                            const platform::AudioFormat& to) override {
        return engine_->makeConverter(from, to);
    }

    std::atomic<uint32_t> tapBufferSize = 0;

private:
    // The engine's own player behind a mirrored one.
    static const std::shared_ptr<platform::PlayerNode>& own(const std::shared_ptr<platform::PlayerNode>& p) {
        auto* mirrored = dynamic_cast<MirroredPlayer*>(p.get());
        return mirrored ? mirrored->inner() : p;
    }
    static const platform::PlayerNode& own(const platform::PlayerNode& p) {
        auto* mirrored = dynamic_cast<const MirroredPlayer*>(&p);
        return mirrored ? *mirrored->inner() : p;
    }

    std::shared_ptr<platform::AudioEngine> engine_;
    const bool mirrored_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::PlayerNode> player_;
};

}  // namespace support
