#include "support/machine_stalls.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "support/process_memory.hpp"

namespace support {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

StallWatch::StallWatch()
    : thread_([this] {
          while (!stopped_) {
              const auto due = Clock::now() + 2ms;
              std::this_thread::sleep_until(due);
              const long late = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count());
              long worst = worstMicroseconds_.load();
              while (late > worst && !worstMicroseconds_.compare_exchange_weak(worst, late)) {
              }
          }
      }) {}

StallWatch::~StallWatch() {
    stopped_ = true;
    thread_.join();
}

std::chrono::milliseconds StallWatch::worst() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(worstMicroseconds_.load()));
}

void StallWatch::restart() { worstMicroseconds_ = 0; }

void SoundTry::compare(const std::string& what, double kestro, double reference) {
    if (kestro <= reference) return;
    std::ostringstream text;
    text << what << ": " << kestro << " where the reference had " << reference;
    faults_.push_back(text.str());
}

void SoundTry::fault(const std::string& what) { faults_.push_back(what); }

void judgeAgainstTheMachine(const std::string& what, const std::function<void(SoundTry&)>& run, int tries,
                            std::chrono::milliseconds excuse) {
    // Under a sanitizer Kestro's own code runs several times slower than the watch and than the
    // reference clients, whose work is mostly the sound library's: the stall the watch measures
    // says too little of what held Kestro up, so there every try with faults is tried again.
    const auto excused = underSanitizer() ? 0ms : excuse;
    StallWatch watch;
    std::vector<std::string> stalls;
    std::string faults;  // the last try's
    for (int attempt = 1; attempt <= tries; ++attempt) {
        watch.restart();
        SoundTry found;
        run(found);
        if (::testing::Test::HasFatalFailure()) return;
        const auto stall = watch.worst();
        std::cout << "[ measure  ] " << what << ", try " << attempt << ": the machine stalled up to "
                  << stall.count() << " ms";
        for (const auto& fault : found.faults()) std::cout << "; " << fault;
        std::cout << (found.sound() ? "; no fault" : "") << std::endl;
        if (found.sound()) return;
        faults.clear();
        for (const auto& fault : found.faults()) faults += "\n  " + fault;
        // The watch sees the test's own process only: a moment's hold-up of Kestro's app or of the
        // sound server alone can leave a fault it does not see. So a first try with faults is
        // made again whatever the stall; a fault that comes again with no stall to excuse it is
        // Kestro's own.
        if (attempt > 1 && stall < excused) {
            ADD_FAILURE() << what << ": Kestro's own fault, in " << attempt
                          << " tries, the last with no stall of " << excuse.count()
                          << " ms or more (the longest was " << stall.count() << " ms):" << faults;
            return;
        }
        stalls.push_back(std::to_string(stall.count()) + " ms");
    }
    std::string measured;
    for (const auto& stall : stalls) measured += (measured.empty() ? "" : ", ") + stall;
    const auto when = underSanitizer() ? "under a sanitizer, with stalls of " + measured
                                       : "while the machine stalled too much to judge (" + measured + ")";
    ADD_FAILURE() << what << ": in each of " << tries << " tries Kestro had faults the reference had not, "
                  << when << "; in the last:" << faults;
}

}  // namespace support
