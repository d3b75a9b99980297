#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/Result.h"
#include "service/HttpClient.h"
#include "store/Database.h"
#include "store/Records.h"

namespace kelvora::service {

struct RefreshedTokens;

/// What the service link needs from the application that runs it.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    /// A fresh connection to the local store (the database-path lock is held only while opening).
    virtual Result<store::Connection> openDb() = 0;
    /// The service link has signed the user out: show the signed-out tray and tell the interface
    /// (event "logout-user", no payload). Called on a background thread.
    virtual void signedOut() = 0;

    /// The forced sign-out of `account` (of whoever is signed in when empty), only while it is the
    /// signed-in one: clears the account data (store::clear_account_data) and calls signedOut().
    /// Returns false, doing nothing, when another account or nobody is signed in. An application
    /// runs the check and the clearing under the exclusion that orders sign-in and sign-out.
    virtual bool signOutAccount(const std::optional<std::string>& account);
    /// Stores the tokens of a refresh for `account`, only while it is the signed-in one; false when
    /// it is not (nothing written). An application decides this under the same exclusion as
    /// sign-out, so tokens are never written for an account that has signed out.
    virtual Result<bool> saveRefreshedTokens(const std::string& account, const RefreshedTokens& tokens);
    /// The sessions the last import of today's sessions found running on another client (each kept
    /// here as ended at the last end the service had): the whole list, replacing the one before.
    /// Called on a background thread.
    virtual void foundRunningElsewhere(std::vector<std::string> uuids) { (void)uuids; }
};

struct RequestOptions {
    RequestOptions() = default;
    explicit RequestOptions(std::optional<std::string> account) : asAccount(std::move(account)) {}

    /// When set, the request is sent only while this account is the signed-in one; otherwise it
    /// fails with kAccountChanged. The upload pass chose its items for one account and must not
    /// deliver them under another one that signed in meanwhile.
    std::optional<std::string> asAccount;
    /// Bounds the request (and its repeat after a refresh) instead of the client's total time-out.
    std::optional<std::chrono::milliseconds> timeout;
};

inline constexpr std::string_view kUserNotFound = "User not found";
inline constexpr std::string_view kAccountChanged = "Signed-in account changed";
inline constexpr std::string_view kNoRefreshToken = "No refresh token available";
inline constexpr std::string_view kRefreshFailed = "Token refresh failed";
inline constexpr std::string_view kRefreshNotJson = "Failed to parse token refresh response";
inline constexpr std::string_view kRefreshMissingToken = "Token refresh response missing token";

/// The tokens found in a refresh response.
struct RefreshedTokens {
    std::string access;
    std::optional<std::string> refresh;
};

/// Finds the new tokens in a refresh response. The container is the value of "credentials" when
/// present, else of "tokens", else the body itself; the access token is its "access"."token", else
/// its "token"; the refresh token its "refresh"."token". Empty when no access token is found.
std::optional<RefreshedTokens> findRefreshedTokens(const nlohmann::json& body);

/// `body` with every string value replaced by "***": keys, nesting and other values stay, so it
/// can be logged without writing out a token kept under an unexpected key.
nlohmann::json maskStrings(const nlohmann::json& body);

/// Authenticated requests to the service: each reads the stored user, sends the access token, and
/// on a 401 renews the tokens once and repeats the request.
///
/// Token renewal is shared: while one refresh is in flight, other requests that got a 401 wait for
/// its outcome instead of spending the (single-use) refresh token again (the new access token is
/// held in memory only until those waiting have taken it), and a request whose 401
/// answered a token that has since been replaced retries with the stored one. Only a refusal of the
/// refresh itself (401 or 403, or no refresh token) signs the user out; an unreachable, slow or
/// failing refresh endpoint, or an answer without usable tokens, returns an error and keeps the
/// user and everything queued.
///
/// Thread-safe. The host and the HTTP client must outlive this object.
class ApiClient {
public:
    /// `baseUrl` is the service origin followed by "/v1".
    ApiClient(SessionHost& host, HttpClient& http, std::string baseUrl);

    /// Sends `method` to base URL + `path` with the stored user's token and `body` as JSON. Returns
    /// the response whatever its status (a 401 only when the repeat after a refresh got one too), or
    /// an error text: kUserNotFound (nobody signed in, store unreadable), the HTTP client's text,
    /// or one of the refresh texts above.
    Result<HttpResponse> request(std::string_view method, std::string_view path,
                                 const std::optional<nlohmann::json>& body = std::nullopt,
                                 const RequestOptions& options = {});

    /// Forced sign-out: logs "API Logout: " + reason, clears the account data (keeping undelivered
    /// work, see store::clear_account_data) and hands over to SessionHost::signedOut. Returns
    /// `reason` as the error.
    Error logout_and_fail(std::string reason);

    const std::string& baseUrl() const { return m_baseUrl; }

    /// Whether an access token from a finished refresh is still held in memory (for tests).
    bool holdsRefreshedToken();

    /// Whether `token` is an access token of `account` that one of this client's refreshes has
    /// replaced (the last few refreshes are remembered, by a fingerprint of the token only). A
    /// record that still carries such a token was read before the refresh and must not put it back.
    bool replacedToken(const std::string& account, const std::string& token);

private:
    struct Flight;

    Result<std::optional<store::User>> storedUser();
    Result<HttpResponse> send(std::string_view method, const std::string& url, const std::string& token,
                              const std::optional<std::string>& body,
                              std::optional<std::chrono::milliseconds> timeout);
    void rememberReplaced(const std::string& account, const std::string& token);
    /// The access token to repeat a request with, after that request's `staleToken` got a 401.
    Result<std::string> renewedToken(const store::User& user, std::uint64_t sentAtGeneration);
    /// One refresh against the service; signs out on a refusal.
    Result<std::string> refresh(const store::User& user);
    /// The forced sign-out, skipped (returning the error only) when another account than
    /// `account` has signed in meanwhile.
    Error logoutAccount(std::string reason, const std::optional<std::string>& account);

    SessionHost& m_host;
    HttpClient& m_http;
    std::string m_baseUrl;

    std::mutex m_mutex;
    std::condition_variable m_flightDone;
    std::shared_ptr<Flight> m_flight;      ///< the refresh in flight or the last one (no token kept)
    std::uint64_t m_completedFlights = 0;  ///< refreshes finished so far
    /// Account and fingerprint of the access tokens the last refreshes replaced, oldest first.
    std::deque<std::pair<std::string, std::size_t>> m_replaced;
};

}  // namespace kelvora::service
