// How late a call's microphone audio reaches the service over a slow uplink: the call's
// conversation (fake sound engine, real WebSocket connector) and the loopback realtime service in a
// network namespace of their own, the link between them shaped by tc as a slow router shapes it (a
// token bucket each way with room for 300 ms). The microphone speaks at its real pace for 12 s,
// each buffer's audio naming the buffer, so the service's end knows when each append was captured.
// The figure is the latest arrival after capture over all appends; the limit is the time one
// append alone takes over the idle link, measured in the same run before the microphone starts.
// A call needs about 512 kbit/s: below that part of the audio is dropped, and `carried` says how
// much of it arrived.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "realtime/model/client_event.hpp"
#include "support/network_namespace.hpp"
#include "support/paced_microphone.hpp"
#include "support/shaped_call.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void MicrophoneOverSlowUplink(benchmark::State& state) {
    const auto rate = static_cast<unsigned>(state.range(0));
    constexpr auto spoken = 12s;
    double latest = 0;
    double limit = 0;
    double carried = 0;
    double tooSlow = 0;
    std::optional<std::string> failure;
    for (auto _ : state) {
        auto skipped = support::inFreshNetworkNamespace([&] {
            support::ShapedCall call(rate);
            if ((failure = call.unshaped)) return;
            if (!call.server.waitForConnection()) {
                failure = "the service was not reached";
                return;
            }
            // One append of a microphone buffer's size, alone on the link.
            const auto sent = Clock::now();
            call.runtime.run([&]() -> boost::asio::awaitable<void> {
                co_await call.conversation->send(
                    realtime::ClientEvent::appendInputAudioBuffer(std::nullopt, realtime::Bytes(4096, 0)));
            });
            if (!call.server.waitForFrames(1, 10s)) {
                failure = "the single append did not arrive";
                return;
            }
            limit = std::chrono::duration<double>(call.server.frames().front().received - sent).count();

            support::PacedMicrophone microphone(*call.engine);
            std::this_thread::sleep_for(spoken);
            microphone.stop();
            std::this_thread::sleep_for(3s);  // what is on its way arrives
            latest = 0;
            carried = 0;
            for (const auto& append : microphone.appends(call.server.frames())) {
                latest = std::max(latest, std::chrono::duration<double>(append.late).count());
                carried += append.seconds;
            }
            carried /= std::chrono::duration<double>(spoken).count();
            tooSlow = static_cast<double>(call.timesPrinted("Microphone audio dropped: the connection is too slow for a live call."));
        });
        if (skipped) failure = skipped;
        if (failure) {
            state.SkipWithError(failure->c_str());
            return;
        }
        state.SetIterationTime(latest);
    }
    state.counters["figure_latest_s"] = latest;
    state.counters["limit_one_append_s"] = limit;
    state.counters["carried"] = carried;
    state.counters["too_slow_lines"] = tooSlow;
}

}  // namespace

BENCHMARK(MicrophoneOverSlowUplink)->Arg(100)->Arg(200)->Arg(400)->Arg(600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
