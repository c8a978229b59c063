/*
 * Runs HTTP transfers through libcurl's multi interface on one worker thread per client. Any
 * thread queues a Transfer in Worker::incoming, or a request id in cancelled, under the worker's
 * mutex and then wakes the worker. Each loop, the worker swaps both queues out, prepares and adds
 * new handles, drives curl_multi_perform, and completes finished transfers through complete(),
 * which empties the completion so it runs at most once. The client and the thread each hold the
 * Worker by shared_ptr, while cancellers keep only a weak reference. shutDown sets stopping, after
 * which everything queued or running completes as shut down.
 */
#include "platform/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Per-byte ASCII case folding; strings of different lengths are never equal.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool hasLineBreakOrNul(std::string_view text) {
    // The explicit length 3 puts the NUL into the set; without it the literal would end at the
    // NUL.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string trimmed(std::string_view text) {
    // An all-whitespace value yields an empty string; " text/html\r\n" yields "text/html".
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void initialiseCurlOnce() {
    // The function-local static runs curl_global_init once, thread-safely, before the first handle
    // or URL parse.
    static CurlGlobal global;
}

HttpError errorFor(CURLcode code, const char* detail) {
    // libcurl's error buffer is preferred when it holds text; otherwise the generic text for the
    // code is used.
    std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Malformed and unsupported URLs get fixed text, and libcurl's detail is dropped.
            return HttpError(HttpError::Kind::invalidRequest, "unsupported URL");
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError(HttpError::Kind::cannotConnect, "Could not connect to the server: " + text);
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError(HttpError::Kind::timedOut, "The request timed out.");
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return HttpError(HttpError::Kind::connectionLost, "The network connection was lost.");
        default:
            return HttpError(HttpError::Kind::transport, text);
    }
}

HttpError cancelledError() { return HttpError(HttpError::Kind::cancelled, "cancelled"); }
HttpError shutDownError() { return HttpError(HttpError::Kind::shutDown, "The HTTP client was shut down."); }

// One transfer: the easy handle and everything it points into.
struct Transfer {
    HttpClient::RequestId id = 0;
    // The request owns the body that CURLOPT_POSTFIELDS points to without copying, so it must live
    // as long as the easy handle.
    HttpRequest request;
    HttpClient::Completion completion;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpResponse response;
    // CURLOPT_ERRORBUFFER needs at least CURL_ERROR_SIZE bytes. The Transfer stays at one address
    // inside its unique_ptr, so this buffer and the `this` pointers given to libcurl stay valid.
    char errorText[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        // The easy handle is cleaned up before the header list it refers to is freed.
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }

    // Lets run() tell an abort from onBody, which libcurl reports as a write error, apart from
    // other failures.
    bool bodyTooLarge = false;

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const auto& limit = transfer.request.maxBodySize;
        // Compared with the room left rather than the sum, so nothing overflows; the body never
        // exceeds the limit, so the subtraction cannot underflow. With a limit of 1048576, a body
        // of 1048000 and a chunk of 1000, 1000 > 576 and the transfer stops.
        if (limit && size * count > *limit - transfer.response.body.size()) {
            transfer.bodyTooLarge = true;
            return 0;  // ends the transfer
        }
        transfer.response.body.append(data, size * count);
        return size * count;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& response = static_cast<Transfer*>(self)->response;
        std::string_view line(data, size * count);
        // Status lines arrive through this callback too. Each one starts a fresh header list, so
        // only the last reply's headers remain, such as the final reply after followed redirects.
        // Lines with no colon, like the blank terminator, are skipped.
        if (line.rfind("HTTP/", 0) == 0) {
            response.headers.clear();  // a new reply (after a 100 Continue, say)
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            response.headers.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
        }
        return size * count;
    }

    // Sets the handle up; an error when the request itself is unusable.
    std::optional<HttpError> prepare() {
        // Validation comes before any handle exists. Empty names, names with a colon, and CR, LF
        // or NUL in a name or value are rejected, so no header can add lines of its own.
        for (auto& [name, value] : request.headers) {
            if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value) ||
                name.find(':') != std::string::npos) {
                return HttpError(HttpError::Kind::invalidRequest, "invalid header in request");
            }
        }
        if (hasLineBreakOrNul(request.method) || request.method.empty()) {
            return HttpError(HttpError::Kind::invalidRequest, "invalid request method");
        }
        easy = curl_easy_init();
        if (!easy) return HttpError(HttpError::Kind::transport, "cannot create a transfer");

        bool hasContentType = false;
        for (auto& [name, value] : request.headers) {
            // Content-Type is noted case-insensitively, for the decision on the line that adds an
            // empty Content-Type.
            hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
            // "Name;" is how libcurl is told to send a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            headers = curl_slist_append(headers, line.c_str());
        }
        // libcurl would otherwise add headers of its own choosing to requests with a body.
        headers = curl_slist_append(headers, "Expect:");
        // An empty "Content-Type:" stops libcurl from adding its own form content type to a body
        // sent through POSTFIELDS.
        if (request.body && !hasContentType) headers = curl_slist_append(headers, "Content-Type:");

        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // Only http and https are allowed, for the first URL and for every redirect.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // No signals from libcurl, since it runs off the main thread.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Lets run() recover this Transfer from a finished easy handle.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
        // Clamped to at least 1 ms because libcurl reads 0 as no timeout: a timeout of 0 or a
        // negative one becomes 1 ms.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

        // GET or HEAD without a body uses libcurl's own mode. Anything else sends the body through
        // POSTFIELDS, which makes libcurl POST, and names the method explicitly unless it is POST
        // with a body. So PUT with a body is POSTFIELDS plus "PUT", and POST without a body is
        // just "POST".
        if (request.method == "GET" && !request.body) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD" && !request.body) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            if (request.body) {
                // The size is given explicitly so bodies with NUL bytes are sent whole.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
            }
            if (request.method != "POST" || !request.body) {
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
        }
        return std::nullopt;
    }
};

void complete(Transfer& transfer, HttpResult result) {
    // Emptying the completion before calling it makes any second complete() on the same transfer
    // do nothing.
    auto completion = std::exchange(transfer.completion, {});
    if (!completion) return;
    try {
        completion(std::move(result));
    } catch (...) {
        // A completion's own failure must not take the worker thread down.
    }
}

}  // namespace

bool HttpClient::isValidUrl(const std::string& url) {
    initialiseCurlOnce();
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    // A parse-only check; it creates no handle and needs no client.
    bool valid = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    if (valid && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        valid = std::string_view(scheme) == "http" || std::string_view(scheme) == "https";
        curl_free(scheme);
    }
    curl_url_cleanup(parsed);
    return valid;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // A linear scan where the first match wins, with the value as trimmed by onHeader.
    for (auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

struct HttpClient::Worker {
    CURLM* multi = nullptr;
    std::thread thread;

    // Guards stopping, nextId, incoming and cancelled, which any thread may touch.
    std::mutex mutex;
    std::condition_variable idle;  // the worker waits here while no transfer runs
    bool stopping = false;
    RequestId nextId = 1;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<RequestId> cancelled;

    // Owned by the worker thread only.
    std::map<RequestId, std::unique_ptr<Transfer>> running;

    ~Worker() {
        if (multi) curl_multi_cleanup(multi);
    }

    // Called after changing the shared state under the mutex.
    void wake() {
        // Both are needed because the worker sleeps either in curl_multi_poll, when transfers run,
        // or on `idle`, when none do.
        curl_multi_wakeup(multi);
        idle.notify_one();
    }

    void finish(RequestId id, HttpResult result) {
        auto found = running.find(id);
        // An id already completed or never started is ignored, which makes a late cancel harmless.
        if (found == running.end()) return;
        auto transfer = std::move(found->second);
        running.erase(found);
        // The handle leaves the multi handle before the completion runs and before the Transfer is
        // destroyed at the end of this scope.
        curl_multi_remove_handle(multi, transfer->easy);
        complete(*transfer, std::move(result));
    }

    void run() {
        while (true) {
            std::deque<std::unique_ptr<Transfer>> added;
            std::vector<RequestId> toCancel;
            bool stop;
            {
                std::lock_guard lock(mutex);
                // Swapping the queues out lets prepare and the completions run without the mutex,
                // so a completion may call start or cancel without deadlocking.
                added.swap(incoming);
                toCancel.swap(cancelled);
                stop = stopping;
            }
            for (auto& transfer : added) {
                if (stop) {
                    complete(*transfer, shutDownError());
                    continue;
                }
                // A request cancelled before the worker took it up completes here without a handle
                // ever being prepared.
                if (std::find(toCancel.begin(), toCancel.end(), transfer->id) != toCancel.end()) {
                    complete(*transfer, cancelledError());
                    continue;
                }
                if (auto error = transfer->prepare()) {
                    complete(*transfer, std::move(*error));
                    continue;
                }
                curl_multi_add_handle(multi, transfer->easy);
                auto id = transfer->id;
                running.emplace(id, std::move(transfer));
            }
            // Ids that were matched among the added transfers were already completed, so finish
            // finds nothing for them.
            for (auto id : toCancel) finish(id, cancelledError());
            if (stop) {
                while (!running.empty()) finish(running.begin()->first, shutDownError());
                return;
            }

            int stillRunning = 0;
            curl_multi_perform(multi, &stillRunning);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                CURLcode code = message->data.result;
                // Any HTTP status, 404 or 500 included, counts as a response rather than an
                // HttpError.
                if (code == CURLE_OK) {
                    long status = 0;
                    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
                    transfer->response.status = static_cast<int>(status);
                    finish(transfer->id, std::move(transfer->response));
                } else if (transfer->bodyTooLarge) {
                    finish(transfer->id, HttpError(HttpError::Kind::replyTooLarge,
                                                   "The reply is larger than " +
                                                       std::to_string(*transfer->request.maxBodySize) + " bytes."));
                } else {
                    finish(transfer->id, errorFor(code, transfer->errorText));
                }
            }
            if (running.empty()) {
                // Nothing to watch: sleep until a request, a cancellation or the shutdown comes.
                std::unique_lock lock(mutex);
                // The predicate is checked under the lock, so a request queued after the swap is
                // not slept through.
                idle.wait(lock, [&] { return stopping || !incoming.empty() || !cancelled.empty(); });
                continue;
            }
            // Waits up to 1000 ms for socket activity, or until wake() interrupts it.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

HttpClient::HttpClient() : worker_(std::make_shared<Worker>()) {
    initialiseCurlOnce();
    // The multi handle must exist before the thread starts and before any wake().
    worker_->multi = curl_multi_init();
    if (!worker_->multi) throw std::runtime_error("cannot start the HTTP client");
    // The thread shares the worker, so that a client let go on the worker thread itself can
    // leave it running to its end.
    worker_->thread = std::thread([worker = worker_] { worker->run(); });
}

HttpClient::~HttpClient() { shutDown(); }

void HttpClient::shutDown() {
    std::thread thread;
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
        // Taken by the first shutdown only; a later one has nothing to wait for.
        thread = std::move(worker_->thread);
    }
    worker_->wake();
    // A later shutDown finds an empty thread and returns after the wake-up.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // Called from a completion: the worker cannot join itself; it completes what it still
        // holds as shut down and ends once that completion has returned.
        thread.detach();
    } else {
        thread.join();
    }
}

HttpClient::RequestId HttpClient::start(HttpRequest request, Completion completion) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    RequestId id;
    {
        std::lock_guard lock(worker_->mutex);
        // An id is handed out even when the request is refused, so every start returns a distinct
        // id.
        id = worker_->nextId++;
        transfer->id = id;
        if (!worker_->stopping) {
            worker_->incoming.push_back(std::move(transfer));
        }
    }
    // A transfer still held here was not queued because stopping was set, so its completion runs
    // at once on the caller's thread.
    if (transfer) {
        // The client is shutting down: the worker will not look at new requests any more.
        complete(*transfer, shutDownError());
        return id;
    }
    worker_->wake();
    return id;
}

void HttpClient::cancel(RequestId id) { canceller(id)(); }

std::function<void()> HttpClient::canceller(RequestId id) const {
    // The weak reference lets a canceller outlive the client and then do nothing.
    std::weak_ptr<Worker> weak = worker_;
    // Holding the worker keeps its multi handle valid for the wake-up, even during shutdown.
    return [weak, id] {
        auto worker = weak.lock();
        if (!worker) return;
        {
            std::lock_guard lock(worker->mutex);
            // After shutdown begins, cancellations are dropped, since the worker completes
            // everything as shut down anyway.
            if (worker->stopping) return;
            worker->cancelled.push_back(id);
        }
        worker->wake();
    };
}

boost::asio::awaitable<HttpResponse> HttpClient::perform(HttpRequest request) {
    return asyncPerform(std::move(request), boost::asio::use_awaitable);
}

}  // namespace platform
