// The engine's connection asks the server through a second, short-lived client (as a program
// started now would see it): against the test's sound server that client is one of its own while
// it asks and is gone after; a server that accepts but never answers gets no more than the time
// given, and nothing is asked of it.

#include "platform/audio/detail/pulse_connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "pulse_fixture.hpp"
#include "support/backend_environment.hpp"
#include "support/test_runtime.hpp"

namespace {

using platform::detail::PulseConnection;

// The clients of the server named `name`, as `context` sees them; none when it was not answered.
std::optional<int> clientsNamed(PulseConnection& connection, pa_context* context, const std::string& name,
                                const bool* stop = nullptr) {
    struct Count {
        PulseConnection& connection;
        std::string name;
        int found = 0;
    } count{connection, name};
    auto* operation = pa_context_get_client_info_list(
        context,
        [](pa_context*, const pa_client_info* client, int eol, void* user) {
            auto* count = static_cast<Count*>(user);
            if (eol == 0 && client && client->name && count->name == client->name) ++count->found;
            if (eol != 0) count->connection.signal();
        },
        &count);
    const bool answered = context == connection.context() ? connection.await(operation)
                                                          : connection.await(operation, context, stop);
    if (!answered) return std::nullopt;
    return count.found;
}

TEST(PulseConnection, ANewClientIsOneOfItsOwnWhileItAsksAndIsGoneAfterward) {
    KESTRO_REQUIRE_PULSE();
    const std::string name = "kestro-connection-test-" + std::to_string(::getpid());
    PulseConnection connection(name.c_str());
    std::optional<int> whileAsking;
    pa_context* asked = nullptr;
    {
        PulseConnection::Lock lock(connection);
        std::string error;
        ASSERT_TRUE(connection.connect(error)) << error;
        EXPECT_TRUE(connection.withNewClient(5 * PA_USEC_PER_SEC, [&](pa_context* client, const bool* stop) {
            asked = client;
            whileAsking = clientsNamed(connection, client, name, stop);
        }));
        ASSERT_NE(asked, nullptr);
        EXPECT_NE(asked, connection.context()) << "the engine's own client was asked";
    }
    EXPECT_EQ(whileAsking, std::optional<int>(2)) << "the new client is not a client of its own";
    // The server lets a client that hung up go a moment later (PipeWire's pulse server does so
    // in the background).
    std::optional<int> after;
    EXPECT_TRUE(support::eventually(
        [&] {
            PulseConnection::Lock lock(connection);
            after = clientsNamed(connection, connection.context(), name);
            return after == std::optional<int>(1);
        },
        std::chrono::seconds(5)))
        << "clients of that name: " << after.value_or(-1);
    PulseConnection::Lock lock(connection);
    EXPECT_TRUE(connection.ready()) << "the engine's own client went with the new one";
}

TEST(PulseConnection, AServerThatNeverAnswersGetsTheNewClientsTimeAndIsAskedNothing) {
    support::TemporaryFolder folder;
    const auto path = (folder.path() / "silent").string();
    // Accepts connections (the kernel does, into the backlog) and never says a word.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);

    const char* previous = std::getenv("PULSE_SERVER");
    const std::string saved = previous ? previous : "";
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    bool asked = false;
    bool connected = true;
    {
        PulseConnection connection("kestro-connection-test");
        PulseConnection::Lock lock(connection);
        connected =
            connection.withNewClient(300 * PA_USEC_PER_MSEC, [&](pa_context*, const bool*) { asked = true; });
    }
    if (previous) {
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    ::close(silent);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(asked);
}

}  // namespace
