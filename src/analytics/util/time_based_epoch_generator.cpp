/*
 * Makes version-7 UUIDs: a 48-bit millisecond timestamp followed by random bits, with the version
 * and variant bits set. Calls to one generator are serialised by its lock. Within one millisecond
 * the previous random bytes are counted up rather than drawn again, and a new millisecond draws
 * fresh bytes from the kernel, or from std::random_device when that fails. v7() goes through the
 * never-destroyed shared instance, while the two-argument constructor takes any clock and random
 * source.
 */
#include "analytics/util/time_based_epoch_generator.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace plover {

namespace {

// getrandom may fill fewer bytes than asked, so it loops until the span is full. A signal
// interruption (EINTR) is retried, and any other error returns false so that the caller falls
// back.
bool kernelRandom(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// Milliseconds since 1970; a clock set before 1970 has no place in the 48-bit field and reads as 0.
std::uint64_t millisecondsSinceEpoch(std::chrono::system_clock::time_point now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

TimeBasedEpochGenerator::TimeBasedEpochGenerator()
    : TimeBasedEpochGenerator([] { return std::chrono::system_clock::now(); }, kernelRandom) {}

TimeBasedEpochGenerator::TimeBasedEpochGenerator(Clock clock, RandomSource random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

TimeBasedEpochGenerator& TimeBasedEpochGenerator::shared() {
    // Never destroyed: a program may exit on one thread while another is inside the client.
    static auto& generator = *new TimeBasedEpochGenerator;
    return generator;
}

Uuid TimeBasedEpochGenerator::v7() { return shared().next(); }

Uuid TimeBasedEpochGenerator::next() {
    std::lock_guard guard(lock_);
    std::uint64_t ms = millisecondsSinceEpoch(clock_());
    // Same millisecond: the bytes act as one big-endian counter, starting at the last byte and
    // carrying left only when a byte wraps to 0, e.g. ... 0x12 0xFF becomes ... 0x13 0x00.
    if (lastTimestamp_ == ms) {
        for (std::size_t i = lastEntropy_.size(); i-- > 0;) {
            if (++lastEntropy_[i] != 0) break;
        }
    } else {
        lastTimestamp_ = ms;
        // The fallback is reached only when the random source returns false.
        if (!random_(lastEntropy_)) {
            std::random_device device;
            for (auto& byte : lastEntropy_) byte = static_cast<std::uint8_t>(device() & 0xFF);
        }
    }
    Uuid uuid;
    // The timestamp is written big-endian into bytes 0 to 5 (i=0 shifts by 40, i=5 by 0), so ms
    // 0x010203040506 gives 01 02 03 04 05 06.
    for (int i = 0; i < 6; ++i) uuid.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    for (std::size_t i = 0; i < lastEntropy_.size(); ++i) uuid.bytes[6 + i] = lastEntropy_[i];
    // The high nibble of byte 6 becomes 7 (the version), and the top two bits of byte 8 become 10
    // (the variant); the counted bytes keep only their remaining bits.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x70);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

}  // namespace plover
