#include "realtime/transport/websocket_connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

namespace realtime::detail {

using boost::system::error_code;
using boost::system::system_error;

namespace {

constexpr std::uint16_t abnormalClosure = 1006;

std::string silenceText(std::chrono::milliseconds silence) {
    const auto tenths = (silence.count() + 50) / 100;
    return "Nothing was heard from the realtime service for " + std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : std::string()) + " s: the connection is lost";
}

}  // namespace

ConnectionSilentError::ConnectionSilentError(std::chrono::milliseconds silence)
    : std::runtime_error(silenceText(silence)) {}

WebSocketConnection::WebSocketConnection(asio::any_io_executor executor, Liveness liveness)
    : strand_(std::move(executor)), closeLimit_(strand_), liveness_(liveness), watch_(strand_) {
    ++live;
}

WebSocketConnection::~WebSocketConnection() { --live; }

SendDone WebSocketConnection::enqueue(std::string text) {
    auto [done, continuation] = SendDone::make();
    {
        std::lock_guard lock(queueMutex_);
        queuedBytes_ += text.size();
        unsent_.push_back(Unsent{queuedBytes_, std::chrono::steady_clock::now()});
        queue_.push_back(Outgoing{std::move(text), std::move(continuation)});
    }
    // Deferred: a sender on a thread of the shared pool (the microphone's sender, the
    // conversation's sends) has the write started on its own thread once its current step
    // ends, rather than waking another thread of the pool for it.
    asio::defer(strand_, [self = shared_from_this()] { self->pump(); });
    return done;
}

std::chrono::steady_clock::duration WebSocketConnection::unsentFor(std::size_t more) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(queueMutex_);
    // What the socket holds unsent or unacknowledged; the frames' headers, the pings and the
    // encryption add a little to it, which only makes our bytes count as unsent a bit longer.
    int held = 0;
    const int socket = socket_.load();
    if (socket < 0 || ::ioctl(socket, SIOCOUTQ, &held) != 0 || held < 0) held = 0;
    const auto acknowledged = writtenBytes_ - std::min<std::uint64_t>(writtenBytes_, static_cast<std::uint64_t>(held));
    while (!unsent_.empty() && unsent_.front().end <= acknowledged) unsent_.pop_front();
    if (unsent_.empty()) {
        taken_.clear();  // the pace is measured only while the link has ours to carry
        return {};
    }
    // The oldest has waited this long, and what comes now waits until the service has taken all
    // that is ahead of it, and then itself, at the pace it has been taking our bytes. The socket
    // takes more than its send buffer says (a segment's worth beyond it) in a moment, so its room
    // alone says little.
    auto waited = now - unsent_.front().queued;
    while (taken_.size() > 1 && now - taken_[1].time >= rateWindow) taken_.pop_front();
    if (taken_.empty() || taken_.back().bytes != acknowledged) taken_.push_back({now, acknowledged});
    const auto span = now - taken_.front().time;
    if (span >= rateWindow / 10) {
        const auto perSecond = static_cast<double>(acknowledged - taken_.front().bytes) /
                               std::chrono::duration<double>(span).count();
        const auto ahead = static_cast<double>(queuedBytes_ - acknowledged + more);
        const auto rest = perSecond > 0 ? std::chrono::duration<double>(ahead / perSecond) : std::chrono::hours(1);
        waited = std::max(waited, std::chrono::duration_cast<std::chrono::steady_clock::duration>(rest));
    }
    return waited;
}

void WebSocketConnection::close(std::uint16_t code) {
    asio::post(strand_, [self = shared_from_this(), code] { self->startClosing(code); });
}

void WebSocketConnection::opened() {
    if (state_ == State::connecting) {
        state_ = State::open;
        heard();
        watch();
    }
    pump();
}

void WebSocketConnection::openFailed(std::exception_ptr error) {
    openError_ = std::move(error);
    state_ = State::closed;
    pump();
}

void WebSocketConnection::receivedClose(std::uint16_t code) {
    socket_ = -1;  // the library has closed it
    closeCode_ = code;
    if (state_ != State::closing) state_ = State::closed;
}

void WebSocketConnection::reading(bool pending) {
    // Until a read is pending the service has no chance to be heard: the silence counts from here.
    if (pending) silentSince_ = std::chrono::steady_clock::now();
    readPending_ = pending;
}

void WebSocketConnection::startClosing(std::uint16_t code) {
    if (closeRequested_) return;
    closeRequested_ = code;
    if (state_ == State::connecting || state_ == State::closed || unsentFor(0) > unsentAtCloseLimit) {
        // Nothing to say goodbye on: a connection still opening, or one that already failed. Or
        // the goodbye would wait behind what a slow link still has to carry, which would then
        // still reach the service, late: once it is over, nothing more of ours is sent.
        if (state_ == State::open) closeCode_ = abnormalClosure;
        state_ = State::closed;
        shut(true);
    } else {
        closeLimit_.expires_after(closeHandshakeLimit);
        closeLimit_.async_wait([weak = weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->state_ == State::closed) return;
            self->state_ = State::closed;
            self->shut(true);  // ends the stalled write or handshake, whose completion pumps
        });
    }
    pump();
}

std::deque<WebSocketConnection::Outgoing> WebSocketConnection::takeQueue() {
    std::lock_guard lock(queueMutex_);
    return std::exchange(queue_, {});
}

void WebSocketConnection::pump() {
    if (closeRequested_ || state_ == State::closed) {
        // Nothing queued now will be written: its senders hear so at once, even while the
        // last write or the closing handshake is still under way.
        auto error = openError_ ? openError_
                     : closeRequested_ ? std::make_exception_ptr(system_error(asio::error::operation_aborted))
                                       : std::make_exception_ptr(system_error(asio::error::not_connected));
        for (auto& item : takeQueue()) item.done.fail(error);
        if (writing_ || pinging_) return;
        if (closeRequested_ && state_ == State::open) {
            state_ = State::closing;
            writing_ = true;
            const auto code = *closeRequested_;
            writeClose(code, [self = shared_from_this(), code](error_code ec) {
                self->writing_ = false;
                self->closeCode_ = code;
                self->state_ = State::closed;
                self->closeLimit_.cancel();
                self->shut(static_cast<bool>(ec));
                self->pump();  // what was queued meanwhile
            });
        }
        return;
    }
    if (writing_) return;
    if (state_ != State::open) return;
    std::optional<Outgoing> item;
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) return;
        item.emplace(std::move(queue_.front()));
        queue_.pop_front();
    }
    writing_ = true;
    auto message = std::make_shared<Outgoing>(std::move(*item));
    write(message->text, [self = shared_from_this(), message](error_code ec) {
        self->writing_ = false;
        {
            std::lock_guard lock(self->queueMutex_);
            self->writtenBytes_ += message->text.size();
        }
        if (ec) {
            message->done.fail(system_error(ec));
        } else {
            message->done.yield({});
        }
        self->pump();
    });
}

void WebSocketConnection::watch() {
    // Often enough to ping in time; a watch woken much later than this was held up.
    const auto period = std::clamp<std::chrono::steady_clock::duration>(liveness_.pingAfter / 2,
                                                                         std::chrono::milliseconds(20),
                                                                         std::chrono::seconds(1));
    watchDue_ = std::chrono::steady_clock::now() + period;
    watch_.expires_at(watchDue_);
    watch_.async_wait([weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        self->checkLiveness();
    });
}

void WebSocketConnection::checkLiveness() {
    if (state_ != State::open || closeRequested_) return;
    const auto now = std::chrono::steady_clock::now();
    // The process was stopped or starved: ask the service at once whether it is still there.
    const bool heldUp = now - watchDue_ > liveness_.silenceLimit / 4;
    // Whether the service had a fair chance to be heard since the last look: not while nothing was
    // read (it waits on us), and not through our first stall since it was last heard (the silence
    // was ours); a second stall without a word from it counts.
    const bool fairChance = readPending_ && (!heldUp || stallForgiven_);
    if (!fairChance) {
        silentSince_ = now;
        stallForgiven_ = stallForgiven_ || heldUp;
    }
    const auto silence = now - silentSince_;
    if (silence >= liveness_.silenceLimit) {
        silenceError_ = std::make_exception_ptr(ConnectionSilentError(liveness_.silenceLimit));
        closeCode_ = abnormalClosure;
        state_ = State::closed;
        shut(true);  // the pending receive fails, and reports the silence
        pump();
        return;
    }
    if ((heldUp || (silence >= liveness_.pingAfter && now - lastPing_ >= liveness_.pingAfter)) && !pinging_) {
        pinging_ = true;
        lastPing_ = now;
        writePing([self = shared_from_this()](error_code) {
            // A failed ping needs nothing of its own: the pending receive fails as well.
            self->pinging_ = false;
            self->pump();
        });
    }
    watch();
}

}  // namespace realtime::detail
