#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace kelvora::service {

using common::Error;
using common::Result;

/// How every request of one client is bounded and which certificates it trusts.
struct HttpSettings {
    /// Longest time to establish the connection (TCP and TLS).
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    /// Longest time for the whole request, connection included: a hung service never holds a
    /// caller for longer.
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(120)};
    /// A PEM file of certificate authorities trusted besides the system store (for a local service
    /// with a self-signed certificate); empty for the system store alone.
    std::string caFile;
    /// Larger response bodies fail the request instead of filling memory.
    std::size_t maxResponseBytes = 64u * 1024u * 1024u;
};

struct HttpRequest {
    std::string method;
    std::string url;
    /// Complete header lines ("Authorization: Bearer ...").
    std::vector<std::string> headers;
    /// Sent as the body with "Content-Type: application/json" when present.
    std::optional<std::string> body;
    /// When set, the response body goes to this sink piece by piece instead of into
    /// HttpResponse::body (a download to a file); returning false fails the request.
    std::function<bool(std::string_view)> bodySink;
    /// Overrides HttpSettings::maxResponseBytes for this request.
    std::optional<std::size_t> maxResponseBytes;
    /// Overrides HttpSettings::totalTimeout for this request.
    std::optional<std::chrono::milliseconds> totalTimeout;
    /// When set, a transfer that moves less than one byte per second for this long fails (a
    /// stalled peer), however long the total limit.
    std::optional<std::chrono::seconds> stallTimeout;
};

struct HttpResponse {
    long status = 0;
    /// The reason phrase of the status line; the standard phrase when the service sent none.
    std::string reason;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
    /// Code and reason, as logged: "500 Internal Server Error".
    std::string statusText() const;
};

/// The standard reason phrase of an HTTP status code, empty for codes without one.
std::string standardReason(long status);

/// The one HTTP(S) client of the core (libcurl), shared by every thread: `send` may be called
/// concurrently. Connections, DNS answers and TLS sessions are reused across requests. Redirects
/// are not followed; only http and https are spoken.
class HttpClient {
public:
    explicit HttpClient(HttpSettings settings);
    /// Every `send` must have returned.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Performs one request and returns the response whatever its status. A transport failure (no
    /// connection, TLS, time-out, oversized body, cancelled) is an Error with libcurl's text.
    Result<HttpResponse> send(const HttpRequest& request) const;

    /// Makes transfers in progress end within about a second, and later ones fail at once, with
    /// "request cancelled". Used when the application shuts down. Irreversible.
    void cancelAll() { m_cancelled.store(true); }
    bool cancelled() const { return m_cancelled.load(); }

    const HttpSettings& settings() const { return m_settings; }

private:
    struct Shared;

    HttpSettings m_settings;
    std::unique_ptr<Shared> m_shared;
    std::atomic<bool> m_cancelled{false};
};

}  // namespace kelvora::service
