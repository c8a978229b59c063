/*
 * Tests sending on the connector: many sends started before any is awaited, sends from several
 * threads at once, and a send whose event cannot be encoded. Each test connects through the
 * fixture, sends, then compares the frames the test server received with what `realtime::encode`
 * makes of the same events. The first test also looks up this process's socket to the server and
 * checks how much the kernel may buffer for it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "realtime/model/codec.hpp"
#include "realtime/model/decoding_error.hpp"
#include "support/json.hpp"
#include "transport_fixture.hpp"

namespace transport_test {
namespace {

class Sending : public TransportTest {};

// An audio chunk large enough to travel in several TCP segments, tagged by its event id.
realtime::ClientEvent chunk(const std::string& id) {
    std::vector<std::uint8_t> audio(48 * 1024);
    // The bytes depend on the index and on the id's length, so for "c5" (length 2) byte 1 is 33;
    // frames are told apart by their event id too.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 31 + id.size());
    return realtime::ClientEvent::appendInputAudioBuffer(id, audio);
}

// What the system may hold of this process's writes on its connection to `port`.
std::optional<int> sendBufferOfConnectionTo(std::uint16_t port) {
    // Each descriptor of this process is tried; `getpeername` fails on any that is not a connected
    // socket, and those are skipped along with non-IPv4 peers and other ports.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port) {
            continue;
        }
        int bytes = 0;
        socklen_t size = sizeof bytes;
        // The first matching socket decides; if `getsockopt` fails the scan goes on to later
        // descriptors.
        if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &size) == 0) return bytes;
    }
    return std::nullopt;
}

TEST_F(Sending, TwoHundredSendsStartedWithoutAwaitingArriveWholeInStartOrder) {
    auto connector = connect();  // not yet open: the sends wait for the connection
    std::vector<std::string> expected;
    // All 200 sends are created before any is awaited, so the order they are started in is the
    // loop order, which `expected` records.
    rt.run([&]() -> asio::awaitable<void> {
        std::vector<asio::awaitable<void>> pending;
        for (int i = 0; i < 200; ++i) {
            auto event = chunk("c" + std::to_string(i));
            expected.push_back(realtime::encode(event));
            pending.push_back(connector->send(event));
        }
        // Awaiting in start order; frames must still arrive in that order whatever finishes first.
        for (auto& send : pending) co_await std::move(send);
    }, 60s);
    ASSERT_TRUE(server.waitForFrames(200));
    auto frames = server.frames();
    ASSERT_EQ(frames.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(frames[i].kind, support::ReceivedFrame::Kind::text);
        ASSERT_EQ(frames[i].data, expected[i]) << "frame " << i;
    }
    // After 13 MB the socket still holds at most a fraction of a second of a call's audio: the
    // kernel's own buffer would have grown to megabytes, which a slow link sends seconds late.
    const auto sendBuffer = sendBufferOfConnectionTo(server.port());
    ASSERT_TRUE(sendBuffer.has_value());
    // A bound of 64 KiB against the 200 chunks of 48 KiB each sent above.
    EXPECT_LE(*sendBuffer, 64 * 1024);
}

TEST_F(Sending, SendsFromSeveralThreadsAtOnceAllArriveIntact) {
    auto connector = connect();
    constexpr int threads = 4, perThread = 50;
    std::vector<std::thread> senders;
    std::atomic<int> failures = 0;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
                try {
                    // `rt.run` blocks this thread until its send finishes on the shared pool or 30
                    // s pass; a throw counts as a failure.
                    rt.run(rt.shared(), [&] { return connector->send(chunk(id)); }, 30s);
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(server.waitForFrames(threads * perThread));
    std::map<std::string, std::string> byId;
    for (const auto& frame : server.frames()) {
        auto json = support::Json::parse(frame.data);
        byId[json.at("event_id").get<std::string>()] = frame.data;
    }
    // Keyed by event id, so 200 entries means each id arrived; a lost frame leaves fewer.
    ASSERT_EQ(byId.size(), static_cast<std::size_t>(threads * perThread));
    for (const auto& [id, data] : byId) ASSERT_EQ(data, realtime::encode(chunk(id)));
}

TEST_F(Sending, AnEncodingErrorGoesBackToTheCallerAndTheConnectionCarriesOn) {
    auto connector = connect();
    realtime::Response::Config config;
    config.temperature = std::nan("");
    // The test expects a NaN temperature to make `send` throw `EncodingError` to its caller.
    EXPECT_THROW(rt.run(rt.shared(), [&] { return connector->send(realtime::ClientEvent::createResponse(std::nullopt, config)); }),
                 realtime::EncodingError);
    rt.run(rt.shared(), [&] { return connector->send(realtime::ClientEvent::commitInputAudioBuffer("after")); });
    ASSERT_TRUE(server.waitForFrames(1));
    auto frames = server.frames();
    // Only the later event reached the server, so the failed one put nothing on the wire and the
    // connection stayed usable.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(support::Json::parse(frames[0].data),
              support::Json::parse(R"({"type":"input_audio_buffer.commit","event_id":"after"})"));
}

}  // namespace
}  // namespace transport_test
