// A call's microphone over a slow uplink, in a network namespace of the test's own whose loopback
// traffic to and from the realtime service is shaped as a slow router shapes it (a token bucket
// each way, with room for 300 ms). A call's audio needs about 512 kbit/s: below that the audio
// reaches the service live or not at all, the drop is said once, the link is not taken for a lost
// one while the service answers, a dead link is still noticed within the silence limit, and once
// the call is over hardly any of its audio still arrives.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "realtime/transport/websocket_connection.hpp"
#include "support/network_namespace.hpp"
#include "support/paced_microphone.hpp"
#include "support/shaped_call.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto tooSlow = "Microphone audio dropped: the connection is too slow for a live call.";

std::string textOf(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const realtime::detail::ConnectionSilentError& silent) {
        return std::string("silent: ") + silent.what();
    } catch (const std::exception& other) {
        return other.what();
    }
    return "none";
}

TEST(RealtimeSlowLink, At200KbitAudioArrivesLiveOrNotAtAllTheLinkIsToldTooSlowOnceAndOnlyADeadOneIsLost) {
    std::optional<std::string> cannot;
    auto skipped = support::inFreshNetworkNamespace([&] {
        support::ShapedCall call(200);
        if ((cannot = call.unshaped)) return;
        ASSERT_TRUE(call.server.waitForConnection());
        support::PacedMicrophone microphone(*call.engine);
        // Longer than the silence limit, the service saying nothing but its pongs, whose pings
        // share the link with the audio.
        std::this_thread::sleep_for(realtime::ConnectionRequest{}.silenceLimit + 4s);

        const auto appends = microphone.appends(call.server.frames());
        ASSERT_FALSE(appends.empty());
        Clock::duration latest{};
        double seconds = 0;
        for (const auto& append : appends) {
            latest = std::max(latest, append.late);
            seconds += append.seconds;
        }
        EXPECT_LT(latest, 2500ms) << "an append arrived " << std::chrono::duration<double>(latest).count()
                                  << " s after its capture";
        EXPECT_GT(seconds, 3.0) << "the link carries more than that of the call's audio";
        EXPECT_EQ(call.timesPrinted(tooSlow), 1u);
        EXPECT_EQ(textOf(call.connectionError()), "none");

        // The link dies without a word; the silence limit still finds it.
        ASSERT_TRUE(support::ip("link set lo down"));
        const auto died = Clock::now();
        ASSERT_TRUE(support::eventually([&] { return call.connectionError() != nullptr; }, 30s));
        EXPECT_LT(Clock::now() - died, realtime::ConnectionRequest{}.silenceLimit + 3s);
        EXPECT_EQ(textOf(call.connectionError()),
                  "silent: Nothing was heard from the realtime service for 10 s: the connection is lost");
    });
    if (skipped) GTEST_SKIP() << *skipped;
    if (cannot) GTEST_SKIP() << *cannot;
}

TEST(RealtimeSlowLink, At400KbitAHangUpLetsHardlyAnyMoreAudioReachTheService) {
    std::optional<std::string> cannot;
    auto skipped = support::inFreshNetworkNamespace([&] {
        support::ShapedCall call(400);
        if ((cannot = call.unshaped)) return;
        ASSERT_TRUE(call.server.waitForConnection());
        support::PacedMicrophone microphone(*call.engine);
        std::this_thread::sleep_for(6s);  // the link is full: 400 kbit/s cannot carry the call

        const auto hungUp = Clock::now();
        call.runtime.onMain([&] { call.conversation.reset(); });
        microphone.stop();
        EXPECT_TRUE(call.server.waitForClientClose(2s).has_value());
        std::this_thread::sleep_for(1s);  // what the router still held
        double after = 0;
        for (const auto& append : microphone.appends(call.server.frames())) {
            if (append.received > hungUp) after += append.seconds;
        }
        EXPECT_LE(after, 0.4) << after << " s of the call's audio reached the service after the hang-up";
    });
    if (skipped) GTEST_SKIP() << *skipped;
    if (cannot) GTEST_SKIP() << *cannot;
}

}  // namespace
