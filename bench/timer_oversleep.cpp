// How late a sleeping thread wakes on this machine: a thread sleeps 10 ms a thousand times and
// notes how much longer than 10 ms each sleep took. It measures the machine, not Kestro: run in
// the stall of scripts/stall.sh and outside it, it shows how much the stall holds the tests'
// threads up (docs/performance.md).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

void TimerOversleep(benchmark::State& state) {
    constexpr auto sleep = 10ms;
    const auto sleeps = static_cast<std::size_t>(state.range(0));
    std::vector<double> lateMs;
    lateMs.reserve(sleeps);
    for (auto _ : state) {
        for (std::size_t i = 0; i < sleeps; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(sleep);
            const auto late = std::chrono::steady_clock::now() - start - sleep;
            lateMs.push_back(std::chrono::duration<double, std::milli>(late).count());
        }
    }
    std::sort(lateMs.begin(), lateMs.end());
    const auto percentile = [&](double share) {
        const auto rank = static_cast<std::size_t>(std::ceil(share * double(lateMs.size())));
        return lateMs[std::clamp<std::size_t>(rank, 1, lateMs.size()) - 1];
    };
    const auto over5 = lateMs.end() - std::upper_bound(lateMs.begin(), lateMs.end(), 5.0);
    state.counters["median_late_ms"] = percentile(0.5);
    state.counters["p99_late_ms"] = percentile(0.99);
    state.counters["worst_late_ms"] = lateMs.back();
    state.counters["share_over_5ms"] = double(over5) / double(lateMs.size());
}
BENCHMARK(TimerOversleep)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
