// The shared test helpers themselves: what they leave behind, how they fail a test and what the
// loopback realtime server reports.

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_environment.hpp"
#include "support/machine_stalls.hpp"
#include "support/process_memory.hpp"
#include "support/process_tree.hpp"
#include "support/realtime_server.hpp"
#include "support/test_runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that makes the test certificate and ends normally removes its file on the way out.
TEST(TestCertificateFile, IsRemovedWhenTheProcessThatMadeItEnds) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        const std::string& file = support::TestCertificate::get().certificateFile;
        const bool written = fs::file_size(file) > 0;
        const std::string line = file + "\n";
        const bool sent = ::write(pipeEnds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(pipeEnds[1]);
        std::exit(written && sent ? 0 : 3);
    }
    ::close(pipeEnds[1]);
    std::string reported;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) reported.append(buffer, got);
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
    ASSERT_FALSE(reported.empty());
    const fs::path file = reported.substr(0, reported.find('\n'));
    EXPECT_EQ(file.parent_path(), fs::temp_directory_path());
    EXPECT_FALSE(fs::exists(file)) << file << " was left behind";
}

// What a program started is found through /proc while it runs, and waited for once it has gone:
// a process that ends by itself is left to end, one that stays is sent SIGTERM, and one that
// ignores SIGTERM is killed. An id the system later gives to another process is not taken for it.
TEST(ProcessTree, WhatAProgramStartedIsFoundThenWaitedForAndEndedIfItStays) {
    const char* script = "sleep 0.5 & sh -c 'trap \"\" TERM; exec sleep 60' & sleep 60 & wait";
    const char* argv[] = {"sh", "-c", script, nullptr};
    pid_t shell = 0;
    ASSERT_EQ(::posix_spawnp(&shell, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::vector<support::ProcessId> started;
    EXPECT_TRUE(support::eventually([&] { return (started = support::descendantsOf(shell)).size() == 3; }))
        << started.size() << " processes started";
    const auto itself = support::processWithId(shell);
    ASSERT_TRUE(itself.has_value());
    EXPECT_TRUE(support::stillRuns(*itself));
    EXPECT_FALSE(support::stillRuns({shell, itself->startTime + 1})) << "another process under the same id";
    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    EXPECT_FALSE(support::stillRuns(*itself));

    const auto signalled = support::waitForEnd(started, 1500ms);
    EXPECT_EQ(signalled.size(), 2u) << "only the two that stay are signalled";
    for (const auto& process : started)
        EXPECT_FALSE(support::stillRuns(process)) << process.pid << " still runs";
}

// The processes a bus names as its clients: a program connected to it, neither the bus daemon
// nor the process asking.
TEST(ProcessTree, ABusNamesItsClientsButNotItselfNorTheAsker) {
    for (const char* program : {"dbus-daemon", "gdbus"}) {
        if (std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
    }
    support::TemporaryFolder folder;
    const std::string address = "unix:path=" + (folder.path() / "bus").string();
    const std::string listen = "--address=" + address;
    const char* daemonArgv[] = {"dbus-daemon", "--session",    "--nofork",
                                "--nopidfile", listen.c_str(), nullptr};
    // A client that stays connected (dbus-monitor would turn into a monitor, which the bus does not
    // list among its clients).
    const char* clientArgv[] = {
        "gdbus", "monitor", "--address", address.c_str(), "--dest", "org.freedesktop.DBus", nullptr};
    pid_t daemon = 0, client = 0;
    ASSERT_EQ(
        ::posix_spawnp(&daemon, daemonArgv[0], nullptr, nullptr, const_cast<char**>(daemonArgv), environ), 0);
    EXPECT_TRUE(support::eventually([&] { return fs::exists(folder.path() / "bus"); }));
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(
        ::posix_spawnp(&client, clientArgv[0], &quiet, nullptr, const_cast<char**>(clientArgv), environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    std::vector<support::ProcessId> clients;
    EXPECT_TRUE(support::eventually([&] { return !(clients = support::busClients(address)).empty(); }));
    std::set<pid_t> pids;
    for (const auto& process : clients) pids.insert(process.pid);
    EXPECT_EQ(pids, std::set<pid_t>{client});
    for (pid_t pid : {client, daemon}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// A coroutine that reaches its time limit is cancelled and TimedOut is thrown; one that then does
// not stop also fails the test, so that a wait nothing can cancel is not mistaken for a timeout.
TEST(TestRuntimeRun, ACancelledCoroutineThatDoesNotStopFailsTheTest) {
    struct Case {
        const char* name;
        bool honoursCancellation;
        int failures;
    };
    for (const Case& c :
         {Case{"stops when cancelled", true, 0}, Case{"ignores the cancellation", false, 1}}) {
        SCOPED_TRACE(c.name);
        support::TestRuntime runtime;
        auto timer = std::make_shared<asio::steady_timer>(runtime.shared(), 1h);
        ::testing::TestPartResultArray results;
        bool timedOut = false;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            try {
                runtime.run(
                    [timer, honours = c.honoursCancellation]() -> asio::awaitable<void> {
                        if (!honours)
                            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
                        co_await timer->async_wait(asio::use_awaitable);
                    },
                    50ms);
            } catch (const support::TimedOut&) {
                timedOut = true;
            }
        }
        EXPECT_TRUE(timedOut);
        ASSERT_EQ(results.size(), c.failures);
        if (c.failures > 0) {
            EXPECT_TRUE(results.GetTestPartResult(0).nonfatally_failed());
            EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("did not stop"), std::string::npos)
                << results.GetTestPartResult(0).message();
        }
        // Lets the coroutine that ignored its cancellation end before the runtime goes.
        asio::post(runtime.shared(), [timer] { timer->cancel(); });
        EXPECT_TRUE(support::eventually([&] { return timer.use_count() == 1; }));
    }
}

// A sound test never lets a fault of Kestro's pass in silence. A fault is tried once more, as the
// watch does not see a hold-up of Kestro's app or the sound server alone; one that comes again with
// no stall that excuses it fails at once, but under a sanitizer, which slows Kestro beyond what the
// watch sees: there it is tried again. Faults in every try fail once the tries are over.
TEST(JudgeAgainstTheMachine, AFaultThatComesAgainWithoutAnExcusingStallFailsAtOnceAndAfterItsTriesWithOne) {
    struct Case {
        const char* name;
        std::chrono::milliseconds excuse;  // an hour: no stall excuses; none: any does
        int faultyTries, triesMade;
        std::string failure;
    };
    const bool sanitized = support::underSanitizer();
    for (const Case& c :
         {Case{"faulty once, not excused", 1h, 1, 2, ""},
          Case{"faulty twice, not excused", 1h, 2, sanitized ? 3 : 2,
               sanitized ? "" : "Kestro's own fault, in 2 tries, the last with no stall of 3600000 ms"},
          Case{"faulty once, excused", 0ms, 1, 2, ""},
          Case{"faulty each time, excused", 0ms, 3, 3,
               "in each of 3 tries Kestro had faults the reference had not"}}) {
        SCOPED_TRACE(c.name);
        int made = 0;
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            support::judgeAgainstTheMachine(
                c.name,
                [&](support::SoundTry& found) { found.compare("silences", ++made <= c.faultyTries, 0); }, 3,
                c.excuse);
        }
        EXPECT_EQ(made, c.triesMade);
        ASSERT_EQ(results.size(), c.failure.empty() ? 0 : 1);
        if (c.failure.empty()) continue;
        const std::string message = results.GetTestPartResult(0).message();
        EXPECT_NE(message.find(c.failure), std::string::npos) << message;
        EXPECT_NE(message.find("silences: 1 where the reference had 0"), std::string::npos) << message;
    }
}

// The app counts a call as connected before its handshake has reached the service. A test that asks
// the server then what it sent or received is told "nothing yet", and a wait for a scripted
// message also waits for the connection that carries it.
TEST(RealtimeServerQueries, AnswerNothingYetUntilAConnectionArrivesAndThenWhatWentOut) {
    support::RealtimeServer server;
    server.sendText(R"({"type":"session.created"})");
    EXPECT_TRUE(server.sent().empty());
    EXPECT_TRUE(server.frames().empty());
    EXPECT_FALSE(server.firstSent("session.created"));
    EXPECT_FALSE(server.waitForSent("session.created", 50ms));

    std::string received, failure;
    std::thread client([&, port = server.port()] {
        try {
            asio::io_context context;
            websocket::stream<asio::ip::tcp::socket> ws(context);
            ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
            ws.handshake("127.0.0.1", "/v1/realtime");
            ws.text(true);
            ws.write(asio::buffer(std::string(R"({"type":"input_audio_buffer.clear"})")));
            boost::beast::flat_buffer buffer;
            ws.read(buffer);
            received = boost::beast::buffers_to_string(buffer.data());
            ws.close(websocket::close_code::normal);
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    const auto sent = server.waitForSent("session.created");
    client.join();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(sent);
    EXPECT_EQ(received, R"({"type":"session.created"})");
    ASSERT_EQ(server.sent().size(), 1u);
    EXPECT_EQ(server.sent()[0].time, *sent);
    ASSERT_TRUE(server.waitForFrames(1));
    EXPECT_EQ(server.frames()[0].data, R"({"type":"input_audio_buffer.clear"})");
}

}  // namespace
