#pragma once
// Judging real sound on a machine that stalls. A shared machine holds a test's threads up for tens
// of milliseconds now and then, sound servers and reference clients included; a real-sound test
// holds Kestro to what the machine did in the same seconds (a reference client on the same device,
// and the stalls a thread of the test's own measured), not to an ideal machine, and still fails
// on a fault of Kestro's own.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace support {

// How late a thread of the test's own wakes from sleeps of 2 ms: the stalls the machine imposed.
class StallWatch {
public:
    StallWatch();
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // The latest a wake-up came since the watch started or restarted.
    std::chrono::milliseconds worst() const;
    void restart();

private:
    std::atomic<long> worstMicroseconds_ = 0;
    std::atomic<bool> stopped_ = false;
    std::thread thread_;
};

// What one try of a real-sound test found of Kestro's faults.
class SoundTry {
public:
    // Kestro's count of `what` against the reference's, which did the same on the same device in
    // the same seconds: what Kestro has beyond the reference is a fault of this try.
    void compare(const std::string& what, double kestro, double reference);
    // A fault no reference measured, to be judged against the stalls alone.
    void fault(const std::string& what);

    bool sound() const { return faults_.empty(); }
    const std::vector<std::string>& faults() const { return faults_; }

private:
    std::vector<std::string> faults_;
};

// Runs `run` until a try finds no fault, `tries` times at most. The first try with faults is made
// again; a later one is too when its faults came while the machine stalled by `excuse` or more,
// and fails at once, as Kestro's own, when they came with no such stall. After its tries the test
// fails, naming the stalls it measured. It never passes in silence: each try's faults and stall
// are printed. Under a sanitizer every try with faults is tried again, whatever the stall. `run`
// may also hold Kestro to what does not depend on the machine; a fatal failure there ends the
// tries.
void judgeAgainstTheMachine(const std::string& what, const std::function<void(SoundTry&)>& run, int tries = 4,
                            std::chrono::milliseconds excuse = std::chrono::milliseconds(20));

}  // namespace support
