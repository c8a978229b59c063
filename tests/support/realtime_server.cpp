#include "support/realtime_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>


#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <variant>

#include <sys/ioctl.h>

#include "support/newer_service.hpp"
#include "support/silenceable_stream.hpp"

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Header names match case-insensitively, as in HTTP, and when a header repeats the first entry
// wins.
std::optional<std::string> RecordedHandshake::header(std::string_view name) const {
    auto lower = [](std::string_view text) {
        std::string result(text);
        std::transform(result.begin(), result.end(), result.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return result;
    };
    const auto wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) return value;
    }
    return std::nullopt;
}

namespace {

struct Text {
    std::string data;
};
struct Binary {
    std::string data;
};
struct Close {
    std::uint16_t code;
};
// Drop closes the TCP socket with no closing handshake, while Close sends one carrying its code.
struct Drop {};
// Sets the connection's mark to the time it is played.
struct Mark {};
// Holds the script until `sinceMark` after the mark.
struct WaitUntil {
    std::chrono::nanoseconds sinceMark;
};
// Sends `count` messages made by `message`, `perSecond` a second (as fast as it can at 0).
struct Flood {
    std::function<std::string(std::size_t)> message;
    std::size_t count = 0;
    std::size_t perSecond = 0;
};
using Action = std::variant<Text, Binary, Close, Drop, Mark, WaitUntil, Flood>;

}  // namespace

// One accepted connection, as seen by the test.
struct ConnectionRecord {
    RecordedHandshake handshake;
    std::vector<ReceivedFrame> frames;
    // Set when the connection ends: the peer's code after a clean close, or 0 for any other end, a
    // refused handshake included.
    std::optional<std::uint16_t> clientClose;
    // Actions not yet played; the pump takes them from the front.
    std::deque<Action> script;
    // Cleared again when reading ends and in the server's destructor. waitForConnection counts a
    // set wake as an open connection.
    std::function<void()> wake;  // set once the WebSocket is open; runs the script
    std::chrono::steady_clock::time_point mark;
    std::vector<SentMessage> sent;
    // Atomic because the flood coroutine adds to it without the mutex while floodSent reads it
    // from a test thread.
    std::atomic<std::size_t> floodSent{0};
    // The descriptor that unreadBytes asks FIONREAD of; -1 before the WebSocket opens and after
    // reading ends.
    int socket = -1;  // while the connection is open
};

struct RealtimeServer::Impl {
    explicit Impl(Security security) : security(security), acceptor(context) {}

    Security security;
    asio::io_context context;
    tcp::acceptor acceptor;
    std::optional<ssl::context> tls;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<ConnectionRecord>> connections;
    std::deque<Action> pendingScript;  // for the next connection
    // The HTTP status sent instead of accepting the WebSocket; 0 accepts.
    unsigned refuseStatus = 0;
    ServiceBehaviour behaviour;
    std::atomic<bool> handshakesHeld = false;
    std::atomic<bool> readingPaused = false;
    // Shared, so that each plain stream built later holds the same flag that stopAnswering sets.
    std::shared_ptr<std::atomic<bool>> answeringStopped = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> newerService = false;

    // Returns once `flag` is clear, looking every few milliseconds.
    asio::awaitable<void> waitWhile(const std::atomic<bool>& flag) {
        // Polling on a timer leaves the io_context thread free for other sessions while this one
        // waits.
        asio::steady_timer timer(context);
        while (flag.load()) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // Appends the action to the newest connection's script, or to pendingScript when there is none
    // yet. wake is copied under the lock and posted after it, because the pump takes the mutex
    // itself, and posting runs it on the io_context thread. With no wake set (WebSocket not open
    // yet, or reading ended), the action just waits in the script.
    void perform(Action action) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex);
            if (connections.empty()) {
                pendingScript.push_back(std::move(action));
                return;
            }
            auto& latest = connections.back();
            latest->script.push_back(std::move(action));
            wake = latest->wake;
        }
        if (wake) asio::post(context, wake);
    }

    void notify() {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // An accept error ends the loop, and no further connections are taken.
            if (ec) co_return;
            // Each message leaves when the script says: with Nagle's algorithm, one that follows a
            // small message (an answer's audio delta after its transcript delta) waited for the
            // client's delayed acknowledgement, some 40 ms beyond the pace the script set.
            error_code noDelay;
            socket.set_option(tcp::no_delay(true), noDelay);
            if (security == Security::tls) {
                asio::co_spawn(context, session(beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls)),
                               asio::detached);
            } else {
                asio::co_spawn(context, session(SilenceableStream(beast::tcp_stream(std::move(socket)), answeringStopped)),
                               asio::detached);
            }
        }
    }

    template <class Layer>
    asio::awaitable<void> session(Layer layer) {
        // Only the TLS stream has a handshake of its own; the plain stream goes straight to the
        // HTTP head.
        if constexpr (!std::is_same_v<Layer, SilenceableStream>) {
            auto [ec] = co_await layer.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        // holdHandshakes stops a connection here, after TLS but before its upgrade request is
        // read.
        co_await waitWhile(handshakesHeld);
        // The head is read as it came, so that the test sees the bytes the client wrote.
        std::string head;
        auto [ec, headSize] = co_await asio::async_read_until(layer, asio::dynamic_buffer(head), "\r\n\r\n",
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // headSize counts up to and including the blank line, and the resize keeps only that.
        head.resize(headSize);
        http::request_parser<http::string_body> parser;
        error_code parseError;
        parser.put(asio::buffer(head), parseError);
        // A head that does not parse as a complete request ends the session without a record.
        if (parseError || !parser.is_done()) co_return;
        auto request = parser.release();
        auto record = std::make_shared<ConnectionRecord>();
        record->handshake.method = std::string(request.method_string());
        record->handshake.target = std::string(request.target());
        record->handshake.raw = head;
        for (const auto& field : request) {
            record->handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        unsigned status;
        {
            std::lock_guard lock(mutex);
            status = refuseStatus;
            // From here the connection is visible to tests and owns whatever was queued before any
            // connection, even when its handshake is refused.
            record->script = std::exchange(pendingScript, {});
            connections.push_back(record);
        }
        // A refused connection gets a JSON error body with the chosen status, and then both
        // directions are shut. A clientClose of 0 marks it ended, which waitForConnection accepts.
        if (status != 0) {
            http::response<http::string_body> response(static_cast<http::status>(status), request.version());
            response.set(http::field::content_type, "application/json");
            response.body() = R"({"error":{"message":"refused by the test server"}})";
            response.prepare_payload();
            co_await http::async_write(layer, response, asio::as_tuple(asio::use_awaitable));
            error_code ignored;
            beast::get_lowest_layer(layer).socket().shutdown(tcp::socket::shutdown_both, ignored);
            {
                std::lock_guard lock(mutex);
                record->clientClose = 0;
            }
            notify();
            co_return;
        }

        auto ws = std::make_shared<websocket::stream<Layer>>(std::move(layer));
        ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        {
            auto [ec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }

        // The script runs one action at a time; the read loop below runs beside it.
        auto writing = std::make_shared<bool>(false);
        // `writing` stays true while an action is in flight, so a wake that arrives meanwhile
        // returns at once, and that action's callback starts the next one. The pump refers to
        // itself only through a weak_ptr, so it forms no cycle with itself.
        auto pump = std::make_shared<std::function<void()>>();
        *pump = [this, record, ws, writing, weakPump = std::weak_ptr(pump)] {
            if (*writing) return;
            std::optional<Action> next;
            {
                std::lock_guard lock(mutex);
                // An empty script ends the chain, and the next perform posts wake to start it
                // again.
                if (record->script.empty()) return;
                next.emplace(std::move(record->script.front()));
                record->script.pop_front();
            }
            // again marks the action done and pulls the next. Its arguments are ignored, so a
            // failed write moves on just as a successful one does.
            auto again = [weakPump, writing](auto&&...) {
                *writing = false;
                if (auto pump = weakPump.lock()) (*pump)();
            };
            *writing = true;
            if (auto* text = std::get_if<Text>(&*next)) {
                auto data = std::make_shared<std::string>(std::move(text->data));
                ws->text(true);
                // Sent once the socket has it: a write waits behind a pong the server is still
                // writing, and a test that silences the server right after a message was sent must
                // not silence that message too.
                ws->async_write(asio::buffer(*data), [this, record, data, again](auto&&...) {
                    {
                        std::lock_guard lock(mutex);
                        // The send time is taken when the write completes, and the notify lets
                        // waitForSent see the message.
                        record->sent.push_back({std::chrono::steady_clock::now(), *data});
                    }
                    changed.notify_all();
                    again();
                });
            } else if (auto* binary = std::get_if<Binary>(&*next)) {
                auto data = std::make_shared<std::string>(std::move(binary->data));
                ws->binary(true);
                ws->async_write(asio::buffer(*data), [data, again](auto&&...) { again(); });
            } else if (auto* flood = std::get_if<Flood>(&*next)) {
                // The flood runs as a coroutine of its own, and its end, however it comes,
                // releases the script.
                asio::co_spawn(context, floodLoop(ws, std::move(*flood), record),
                               [again](std::exception_ptr) { again(); });
            } else if (auto* close = std::get_if<Close>(&*next)) {
                ws->async_close(websocket::close_reason(close->code), again);
            } else if (std::holds_alternative<Mark>(*next)) {
                {
                    std::lock_guard lock(mutex);
                    // Later WaitUntil actions on this connection count from this time.
                    record->mark = std::chrono::steady_clock::now();
                }
                // Posted rather than called, so the next action starts from the io_context and not
                // from inside this call.
                asio::post(context, again);
            } else if (auto* wait = std::get_if<WaitUntil>(&*next)) {
                std::chrono::steady_clock::time_point deadline;
                {
                    std::lock_guard lock(mutex);
                    // A WaitUntil with no Mark before it counts from a default-constructed time
                    // point.
                    deadline = record->mark + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait->sinceMark);
                }
                // The timer is captured in its own callback, so it lives until it fires.
                auto timer = std::make_shared<asio::steady_timer>(context, deadline);
                timer->async_wait([timer, again](auto&&...) { again(); });
            } else {
                // Closes the socket under the WebSocket with no close frame; the read loop then
                // fails and records a clientClose of 0.
                beast::get_lowest_layer(*ws).close();
                again();
            }
        };
        {
            std::lock_guard lock(mutex);
            // Publishing wake marks the connection open for waitForConnection and lets perform
            // start the script from now on.
            record->wake = *pump;
            record->socket = beast::get_lowest_layer(*ws).socket().native_handle();
        }
        notify();
        (*pump)();

        for (;;) {
            // pauseReading holds the loop here between messages, while the client's later bytes
            // stay in the kernel for unreadBytes to count.
            co_await waitWhile(readingPaused);
            beast::flat_buffer message;
            auto [ec, n] = co_await ws->async_read(message, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                {
                    std::lock_guard lock(mutex);
                    // A clean close records the peer's code and any other read error records 0.
                    // Clearing wake keeps perform from posting to a finished session.
                    record->clientClose = ec == websocket::error::closed ? ws->reason().code : 0;
                    record->wake = nullptr;
                    record->socket = -1;
                }
                notify();
                break;
            }
            {
                std::lock_guard lock(mutex);
                // Each frame is kept with its kind and the time it was read, which
                // PacedMicrophone::appends measures lateness against.
                record->frames.push_back({ws->got_text() ? ReceivedFrame::Kind::text : ReceivedFrame::Kind::binary,
                                          beast::buffers_to_string(message.data()), std::chrono::steady_clock::now()});
            }
            notify();
        }
        *pump = nullptr;
    }

    // A server's text frame: FIN and the text opcode, the length, no mask.
    static void appendTextFrame(std::string& out, const std::string& text) {
        // For a 300-byte text, which is under 65536, the header is 0x81, then 126, then 0x01 0x2C,
        // the length in two big-endian bytes. Texts of 65536 bytes or more get 127 and eight
        // length bytes.
        out.push_back(static_cast<char>(0x81));
        const auto size = static_cast<std::uint64_t>(text.size());
        if (size < 126) {
            out.push_back(static_cast<char>(size));
        } else if (size < 65536) {
            out.push_back(static_cast<char>(126));
            for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
        } else {
            out.push_back(static_cast<char>(127));
            for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
        }
        out += text;
    }

    // Over plain TCP the flood's frames go straight to the socket, as many as are due in one write
    // of up to 64 kB: one WebSocket write per message could not keep up with the rates a flood
    // needs. (A closing handshake that meets a flood may then have its frame written in the middle
    // of the flood's, as a careless server's would be.)
    template <class Stream>
    asio::awaitable<void> floodLoop(std::shared_ptr<Stream> ws, Flood flood, std::shared_ptr<ConnectionRecord> record) {
        asio::steady_timer timer(context);
        const auto start = std::chrono::steady_clock::now();
        // Message n is due n / perSecond seconds after the start: at 1000 a second, message 250 is
        // due 250 ms in.
        auto dueAt = [&](std::size_t n) {
            return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                               static_cast<double>(n) / static_cast<double>(flood.perSecond)));
        };
        std::string batch;
        std::size_t n = 0;
        while (n < flood.count) {
            if (flood.perSecond != 0 && dueAt(n) > std::chrono::steady_clock::now()) {
                // The wait is never shorter than 1 ms.
                timer.expires_at(std::max(dueAt(n), std::chrono::steady_clock::now() + 1ms));
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            batch.clear();
            std::size_t frames = 0;
            const auto now = std::chrono::steady_clock::now();
            // A batch takes at least one message, then more for as long as they are already due,
            // the count allows and the batch is under 64 kB; the message that crosses 64 kB is
            // still included. At perSecond 0 every remaining message is due, so batches fill up to
            // the size limit.
            do {
                appendTextFrame(batch, flood.message(n + frames));
                ++frames;
            } while (n + frames < flood.count && batch.size() < 65536 &&
                     (flood.perSecond == 0 || dueAt(n + frames) <= now));
            error_code ec;
            // Only the plain stream takes this path, which writes the batch's frames straight to
            // the TCP socket beneath the WebSocket.
            if constexpr (std::is_same_v<Stream, websocket::stream<SilenceableStream>>) {
                std::tie(ec, std::ignore) = co_await asio::async_write(
                    beast::get_lowest_layer(*ws).socket(), asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
            } else {
                // Through TLS every message is a WebSocket write of its own.
                for (std::size_t i = 0; i < frames && !ec; ++i) {
                    // Messages are built again from their index, so `message` is called twice for
                    // each index on this path.
                    const auto text = flood.message(n + i);
                    ws->text(true);
                    std::tie(ec, std::ignore) =
                        co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
                }
            }
            // A write error ends the flood, and floodSent then counts only the batches written
            // before it.
            if (ec) co_return;
            n += frames;
            // Counted per batch, once its write has completed.
            record->floodSent += frames;
        }
    }

    // The most recent connection, or none while no connection has reached the server: the app may
    // count a call as connected before its handshake has arrived. Called with the mutex held.
    ConnectionRecord* newest() const { return connections.empty() ? nullptr : connections.back().get(); }

    // The time of the first message of `type` in `sent` from index `from` on; `from` moves past
    // what was looked at. Only the messages that name the type are parsed: the deltas are large.
    static std::optional<std::chrono::steady_clock::time_point> firstOfType(const std::vector<SentMessage>& sent,
                                                                            std::string_view type, std::size_t& from) {
        for (; from < sent.size(); ++from) {
            const auto& message = sent[from];
            if (message.text.find(type) == std::string::npos) continue;
            // The substring test skips most messages cheaply, and the parse confirms the type
            // field itself, so a type named only elsewhere in a message does not match. On a match
            // `from` stays at that message's index.
            if (Json::parse(message.text)["type"] == Json(type)) return message.time;
        }
        return std::nullopt;
    }

    // Unlike newest, this takes the lock itself and throws when no connection has arrived.
    std::shared_ptr<ConnectionRecord> latest() const {
        std::lock_guard lock(mutex);
        if (connections.empty()) throw std::logic_error("no connection has reached the test server");
        return connections.back();
    }

    template <class Predicate>
    bool waitUntil(std::chrono::milliseconds timeout, Predicate predicate) {
        std::unique_lock lock(mutex);
        // wait_for checks the predicate under the lock first and again after each notify, so
        // predicates may read records directly. It returns the predicate's last value.
        return changed.wait_for(lock, timeout, predicate);
    }
};

// Delegates to the constructor that starts the server, then sets the behaviour under the mutex.
RealtimeServer::RealtimeServer(ServiceBehaviour behaviour, Security security) : RealtimeServer(security) {
    setBehaviour(behaviour);
}

// Port 0 has the system choose a free port, which is read back into port_. The accept coroutine is
// spawned before the thread starts running the context.
RealtimeServer::RealtimeServer(Security security) : impl_(std::make_unique<Impl>(security)) {
    if (security == Security::tls) {
        const auto& certificate = TestCertificate::get();
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(certificate.certificatePem));
        impl_->tls->use_private_key(asio::buffer(certificate.privateKeyPem), ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->context, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

RealtimeServer::~RealtimeServer() {
    // stop makes run return, and the join ensures that no handler runs while the records are
    // changed below.
    impl_->context.stop();
    impl_->thread.join();
    // A session still open keeps its script runner in its record; let go of it so that the
    // sessions' coroutines, destroyed with the context, release everything.
    std::lock_guard lock(impl_->mutex);
    for (auto& record : impl_->connections) record->wake = nullptr;
}

std::string RealtimeServer::baseUrl() const {
    // TLS clients are given the name localhost, and plain clients the address.
    return (impl_->security == Security::tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_);
}

// Applies to every connection whose head is read after this call.
void RealtimeServer::refuseHandshakes(unsigned status) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuseStatus = status;
}

void RealtimeServer::holdHandshakes(bool held) { impl_->handshakesHeld = held; }
void RealtimeServer::pauseReading(bool paused) { impl_->readingPaused = paused; }
void RealtimeServer::stopAnswering(bool stopped) { impl_->answeringStopped->store(stopped); }

std::size_t RealtimeServer::unreadBytes() const {
    std::lock_guard lock(impl_->mutex);
    const auto* record = impl_->newest();
    int unread = 0;
    // FIONREAD gives the bytes the kernel holds for the newest connection that the server has not
    // yet read. The result is 0 when there is no connection, it has ended, or the ioctl fails.
    if (!record || record->socket < 0 || ::ioctl(record->socket, FIONREAD, &unread) != 0) return 0;
    return static_cast<std::size_t>(unread);
}

void RealtimeServer::actAsNewerService(bool newer) { impl_->newerService = newer; }

void RealtimeServer::sendText(std::string text) {
    // Acting as the newer service, one text may go out as several messages, each queued in order.
    if (!impl_->newerService) return impl_->perform(Text{std::move(text)});
    for (auto& sent : asNewerService(text)) impl_->perform(Text{std::move(sent)});
}
void RealtimeServer::sendBinary(std::string data) { impl_->perform(Binary{std::move(data)}); }
void RealtimeServer::close(std::uint16_t code) { impl_->perform(Close{code}); }
void RealtimeServer::drop() { impl_->perform(Drop{}); }
void RealtimeServer::flood(std::function<std::string(std::size_t)> message, std::size_t count, std::size_t perSecond) {
    impl_->perform(Flood{std::move(message), count, perSecond});
}

// Throws when no connection has arrived, since latest does.
std::size_t RealtimeServer::floodSent() const { return impl_->latest()->floodSent.load(); }

// Returns all zeros at Pace::immediate. For deltaDuration 100 ms with fastAnswer and a 5 ms
// jitter, the interval is about 16.67 ms, so delta 3 is due 5 + 50 ms after the mark, moved by a
// seeded random amount within ±5 ms, landing between 50 and 60 ms. A jitter of 0 gives exact
// multiples, and the times repeat for a given seed.
std::vector<std::chrono::nanoseconds> ServiceBehaviour::deltaTimes(std::size_t deltas,
                                                                   std::chrono::milliseconds deltaDuration) const {
    std::vector<std::chrono::nanoseconds> times(deltas);
    if (answerPace == Pace::immediate) return times;
    // Delta i is due at i intervals (plus the jitter's reach, so that none is due before the
    // first) after the mark, moved by up to the jitter either way.
    std::chrono::nanoseconds interval = deltaDuration;
    // At fastAnswer, six deltas go out in the time one of them plays.
    if (answerPace == Pace::fastAnswer) interval /= 6;
    const std::chrono::nanoseconds reach = jitter;
    std::mt19937 random(jitterSeed);
    std::uniform_int_distribution<std::int64_t> spread(-reach.count(), reach.count());
    for (std::size_t i = 0; i < deltas; ++i)
        times[i] = reach + interval * static_cast<std::int64_t>(i) + std::chrono::nanoseconds(spread(random));
    return times;
}

void RealtimeServer::setBehaviour(ServiceBehaviour behaviour) {
    std::lock_guard lock(impl_->mutex);
    impl_->behaviour = behaviour;
}

ServiceBehaviour RealtimeServer::behaviour() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->behaviour;
}

// Queues the whole answer at once and leaves the pacing to the script: a Mark before the first
// delta and a WaitUntil before each delta. The delays therefore count from when the Mark plays,
// not from this call. Opening and closing events go out unpaced around the deltas.
void RealtimeServer::sendAnswer(const SpokenAnswer& answer) {
    const auto behaviour = this->behaviour();
    auto events = spokenAnswerEvents(answer);
    for (auto& event : events.opening) sendText(event.dump());
    const bool paced = behaviour.answerPace != ServiceBehaviour::Pace::immediate;
    const auto due = behaviour.deltaTimes(events.deltas.size(), answer.deltaDuration);
    if (paced) impl_->perform(Mark{});
    for (std::size_t i = 0; i < events.deltas.size(); ++i) {
        if (paced) impl_->perform(WaitUntil{due[i]});
        for (auto& transcript : events.deltas[i].transcript) sendText(transcript.dump());
        sendText(events.deltas[i].audio.dump());
    }
    for (auto& event : events.closing) sendText(event.dump());
}

std::vector<SentMessage> RealtimeServer::sent() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock, for the newest connection only.
    auto* record = impl_->newest();
    return record ? record->sent : std::vector<SentMessage>{};
}

std::optional<std::chrono::steady_clock::time_point> RealtimeServer::firstSent(std::string_view type) const {
    std::lock_guard lock(impl_->mutex);
    auto* record = impl_->newest();
    std::size_t from = 0;
    // Searches the newest connection's messages from the first one.
    return record ? Impl::firstOfType(record->sent, type, from) : std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> RealtimeServer::waitForSent(std::string_view type,
                                                                                 std::chrono::milliseconds timeout) const {
    // Each wake looks only at what was sent since the last one (a new connection starts over).
    std::optional<std::chrono::steady_clock::time_point> found;
    const ConnectionRecord* looked = nullptr;
    std::size_t from = 0;
    impl_->waitUntil(timeout, [&] {
        auto* record = impl_->newest();
        if (!record) return false;
        if (record != looked) {
            looked = record;
            from = 0;
        }
        found = Impl::firstOfType(record->sent, type, from);
        return found.has_value();
    });
    return found;
}

// The two waits each get the full timeout, so the whole call may take up to twice `timeout`. There
// is an answer only when a response.done is found after an audio delta has been.
std::optional<AnswerSent> RealtimeServer::waitForAnswerSent(std::chrono::milliseconds timeout) const {
    const auto firstDelta = waitForSent("response.audio.delta", timeout);
    const auto done = firstDelta ? waitForSent("response.done", timeout) : std::nullopt;
    if (!done) return std::nullopt;
    return AnswerSent{*firstDelta, *done};
}

// count is one-based: a count of 2 waits for the second connection, which counts once its
// WebSocket is open or it has ended, by refusal, close or failure.
bool RealtimeServer::waitForConnection(std::size_t count, std::chrono::milliseconds timeout) {
    return impl_->waitUntil(timeout, [&] {
        if (impl_->connections.size() < count) return false;
        auto& last = impl_->connections[count - 1];
        return last->wake != nullptr || last->clientClose.has_value();
    });
}

std::size_t RealtimeServer::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

// latest takes the mutex itself, so it must run before the lock here, and the shared_ptr keeps the
// record alive in between.
RecordedHandshake RealtimeServer::handshake() const {
    auto record = impl_->latest();
    std::lock_guard lock(impl_->mutex);
    return record->handshake;
}

std::vector<ReceivedFrame> RealtimeServer::frames() const {
    std::lock_guard lock(impl_->mutex);
    auto* record = impl_->newest();
    return record ? record->frames : std::vector<ReceivedFrame>{};
}

// Counts only the newest connection's frames, so a new connection starts the count again.
bool RealtimeServer::waitForFrames(std::size_t count, std::chrono::milliseconds timeout) {
    return impl_->waitUntil(timeout, [&] {
        auto* record = impl_->newest();
        return record && record->frames.size() >= count;
    });
}

// Gives 0 for a connection that ended without a close frame, whether dropped or refused, and
// nullopt when the timeout passes first.
std::optional<std::uint16_t> RealtimeServer::waitForClientClose(std::chrono::milliseconds timeout) {
    std::optional<std::uint16_t> code;
    impl_->waitUntil(timeout, [&] {
        auto* record = impl_->newest();
        code = record ? record->clientClose : std::nullopt;
        return code.has_value();
    });
    return code;
}

}  // namespace support
