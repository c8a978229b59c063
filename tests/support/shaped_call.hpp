#pragma once
// A call over a slow link: the conversation of a call, its service on loopback, and the link
// between them shaped as a slow router shapes it.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/fake_audio_engine.hpp"
#include "platform/runtime/print.hpp"
#include "realtime/conversation/conversation.hpp"
#include "support/network_namespace.hpp"
#include "support/paced_microphone.hpp"
#include "support/realtime_server.hpp"
#include "support/test_runtime.hpp"

namespace support {

// A call listening to the fake engine over a loopback link shaped to `kbitPerSecond`, in the calling
// thread's network namespace (see inFreshNetworkNamespace), with what it prints kept. When the
// link cannot be shaped, `unshaped` says why and there is no call.
struct ShapedCall {
    explicit ShapedCall(unsigned kbitPerSecond)
        : unshaped(shapeLoopback(server.port(), kbitPerSecond)), sink([this](std::string_view line) {
              std::lock_guard lock(mutex);
              printed.emplace_back(line);
          }) {
        if (unshaped) return;
        ::setenv("KESTRO_REALTIME_URL", server.baseUrl().c_str(), 1);
        conversation = runtime.onMain([&] {
            return realtime::Conversation::create(runtime.runtime(), "secret-token", "gpt-4o-realtime-preview", engine);
        });
        runtime.onMain([&] { conversation->startListening(); });
    }
    ~ShapedCall() {
        runtime.onMain([&] { conversation.reset(); });
    }

    std::size_t timesPrinted(std::string_view line) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(printed.begin(), printed.end(), line));
    }
    std::exception_ptr connectionError() {
        return runtime.onMain([&] { return conversation->connectionError().get(); });
    }

    bool loopbackUp = ip("link set lo up");
    TestRuntime runtime;
    RealtimeServer server;
    std::optional<std::string> unshaped;
    std::shared_ptr<platform::FakeAudioEngine> engine =
        std::make_shared<platform::FakeAudioEngine>(platform::AudioFormat::float32(PacedMicrophone::sampleRate, 1));
    std::shared_ptr<realtime::Conversation> conversation;
    std::mutex mutex;
    std::vector<std::string> printed;
    platform::ScopedPrintSink sink;
};

}  // namespace support
