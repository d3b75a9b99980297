/*
 * Sends authenticated requests to the service and renews expired access tokens. request() reads
 * the stored user, sends with its bearer token, and on a 401 asks renewedToken() for a new one
 * before repeating once. renewedToken() may join a refresh already in flight, reuse a token
 * another refresh already stored, reuse a failure that came after this request was sent, or start
 * its own Flight and run refresh() with the mutex released. m_mutex guards m_flight,
 * m_completedFlights and m_replaced, and m_flightDone wakes the requests waiting on a Flight.
 */
#include "service/ApiClient.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "common/Log.h"
#include "service/RecordJson.h"
#include "store/Accounts.h"

namespace kelvora::service {
namespace {

// Returns null for non-objects as well as for missing keys, so lookups on arrays, strings or null
// never throw.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

/// object[outer][inner] when that is a string.
std::optional<std::string> nestedString(const nlohmann::json& object, const char* outer, const char* inner) {
    const nlohmann::json* value = member(object, outer);
    return value == nullptr ? std::nullopt : stringAt(*value, inner);
}

std::string serialise(const nlohmann::json& body) {
    // Text that is not valid UTF-8 (a window title, say) is replaced rather than failing the body.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Falls back only when a key is absent: {"tokens":{"token":"a"}} gives access "a" and no refresh
// token, but a present "credentials" without a token yields empty and "tokens" is not tried.
std::optional<RefreshedTokens> findRefreshedTokens(const nlohmann::json& body) {
    const nlohmann::json* container = member(body, "credentials");
    if (container == nullptr) {
        container = member(body, "tokens");
    }
    if (container == nullptr) {
        container = &body;
    }
    std::optional<std::string> access = nestedString(*container, "access", "token");
    if (!access) {
        access = stringAt(*container, "token");
    }
    if (!access) {
        return std::nullopt;
    }
    return RefreshedTokens{std::move(*access), nestedString(*container, "refresh", "token")};
}

// Iterating an object visits its values only, so keys survive while every nested string, at any
// depth, becomes "***"; numbers, booleans and null pass through unchanged.
nlohmann::json maskStrings(const nlohmann::json& body) {
    if (body.is_string()) {
        return "***";
    }
    if (body.is_object() || body.is_array()) {
        nlohmann::json out = body;
        for (auto& value : out) {
            value = maskStrings(value);
        }
        return out;
    }
    return body;
}

/// One token refresh, shared by every request that waits for it. The outcome (with the new access
/// token) is kept only while requests wait for it; the last one to take it drops it.
struct ApiClient::Flight {
    std::string account;
    bool done = false;
    int waiting = 0;
    std::optional<Result<std::string>> outcome;
    /// The error of a failed refresh, kept after the outcome is dropped.
    std::optional<Error> failure;

    /// Takes the outcome for one waiting request; the caller holds the client's mutex.
    Result<std::string> take() {
        // The copy is taken before dropOutcome(), which overwrites the held token with zero bytes
        // once the last waiter has taken it.
        Result<std::string> copy = *outcome;
        if (--waiting == 0) {
            dropOutcome();
        }
        return copy;
    }
    void dropOutcome() {
        if (outcome && outcome->ok()) {
            std::string& token = outcome->value();
            std::fill(token.begin(), token.end(), '\0');
        }
        outcome.reset();
    }
};

// Proceeds unless a different account is stored: with no readable user it still clears, and when
// the database cannot be opened it skips the check and clearing but still calls signedOut() and
// returns true.
bool SessionHost::signOutAccount(const std::optional<std::string>& account) {
    auto conn = openDb();
    if (conn && account) {
        auto current = store::get_user_uuid(*conn);
        if (current && *current != *account) {
            return false;
        }
    }
    if (conn) {
        (void)store::clear_account_data(*conn);
    }
    signedOut();
    return true;
}

Result<bool> SessionHost::saveRefreshedTokens(const std::string& account, const RefreshedTokens& tokens) {
    auto conn = openDb();
    if (!conn) {
        return conn.error();
    }
    // The store decides currency, so its false (nothing written) is passed on unchanged.
    return store::update_user_tokens_if_current(*conn, account, tokens.access, tokens.refresh);
}

ApiClient::ApiClient(SessionHost& host, HttpClient& http, std::string baseUrl)
    : m_host(host), m_http(http), m_baseUrl(std::move(baseUrl)) {}

Result<std::optional<store::User>> ApiClient::storedUser() {
    auto conn = m_host.openDb();
    if (!conn) {
        return conn.error();
    }
    return store::get_user(*conn);
}

Result<HttpResponse> ApiClient::send(std::string_view method, const std::string& url,
                                     const std::string& token, const std::optional<std::string>& body,
                                     std::optional<std::chrono::milliseconds> timeout) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.headers = {"Authorization: Bearer " + token, "x-app-source: desktop"};
    request.body = body;
    request.totalTimeout = timeout;
    return m_http.send(request);
}

Result<HttpResponse> ApiClient::request(std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body,
                                        const RequestOptions& options) {
    const std::string url = m_baseUrl + std::string(path);
    auto stored = storedUser();
    if (!stored || !stored->has_value()) {
        return Error{std::string(kUserNotFound)};
    }
    const store::User& user = **stored;
    if (options.asAccount && user.uuid != *options.asAccount) {
        return Error{std::string(kAccountChanged)};
    }
    std::optional<std::string> payload;
    if (body) {
        payload = serialise(*body);
    }

    // The generation is read before sending, so renewedToken() can tell whether a refresh finished
    // while this request was on its way.
    std::uint64_t sentAt = 0;
    {
        std::lock_guard lock(m_mutex);
        sentAt = m_completedFlights;
    }
    auto first = send(method, url, user.token, payload, options.timeout);
    // Transport errors and every status other than 401 go straight back to the caller.
    if (!first || first->status != 401) {
        return first;
    }

    log::console("API: 401 Unauthorized for " + std::string(path) + ". Attempting token refresh...");
    auto token = renewedToken(user, sentAt);
    if (!token) {
        return token.error();
    }
    // Whatever this answers, a 401 included, goes to the caller: there is no second refresh.
    return send(method, url, *token, payload, options.timeout);
}

Result<std::string> ApiClient::renewedToken(const store::User& user, std::uint64_t sentAtGeneration) {
    std::unique_lock lock(m_mutex);
    // Waits on a running refresh; after one for another account ends, the loop repeats only if yet
    // another refresh has started meanwhile.
    while (m_flight && !m_flight->done) {
        std::shared_ptr<Flight> flight = m_flight;
        // Counting itself as waiting before the wait makes the finishing refresh keep its outcome
        // for this request.
        ++flight->waiting;
        m_flightDone.wait(lock, [&] { return flight->done; });
        if (flight->account == user.uuid) {
            return flight->take();
        }
        if (--flight->waiting == 0) {
            flight->dropOutcome();
        }
    }

    // No refresh is in flight, and none can start or finish while the lock is held.
    auto stored = storedUser();
    if (!stored || !stored->has_value() || (**stored).uuid != user.uuid) {
        return Error{std::string(kUserNotFound)};
    }
    const store::User current = **stored;
    // A stored token that differs from the sent one means another refresh already replaced it, so
    // the request repeats with it without spending the refresh token.
    if (current.token != user.token) {
        return current.token;
    }
    // Example: sent at generation 3, a refresh then failed and made it 4, so this 401 takes that
    // failure instead of trying the refresh token again.
    if (m_completedFlights != sentAtGeneration && m_flight && m_flight->account == user.uuid &&
        m_flight->failure) {
        // A refresh failed after this request was sent; its outcome answers this 401 as well (had it
        // succeeded, the stored token would differ from the one sent, above).
        return *m_flight->failure;
    }

    auto flight = std::make_shared<Flight>();
    flight->account = user.uuid;
    // Publishing the Flight before unlocking makes concurrent 401s wait on it rather than start a
    // second refresh.
    m_flight = flight;
    lock.unlock();

    std::optional<Result<std::string>> outcome;
    // Any exception becomes kRefreshFailed, so the Flight always completes and its waiters are
    // woken.
    try {
        outcome.emplace(refresh(current));
    } catch (const std::exception& e) {
        outcome.emplace(Error{std::string(kRefreshFailed)});
        log::consoleError(std::string("API: Token refresh error: ") + e.what());
    }

    lock.lock();
    if (!outcome->ok()) {
        flight->failure = outcome->error();
    }
    // With nobody waiting the new token is never stored on the Flight, so nothing holds it after
    // this return.
    if (flight->waiting > 0) {
        flight->outcome = outcome;
    }
    flight->done = true;
    // Counts failed refreshes as well as successful ones; the generation check above relies on
    // both.
    ++m_completedFlights;
    m_flightDone.notify_all();
    return std::move(*outcome);
}

Result<std::string> ApiClient::refresh(const store::User& user) {
    // Without a refresh token the user can never be renewed, so that account is signed out.
    if (!user.refreshToken) {
        return logoutAccount(std::string(kNoRefreshToken), user.uuid);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = m_baseUrl + "/auth/refresh-tokens";
    request.body = serialise(refreshBody(*user.refreshToken));
    auto response = m_http.send(request);
    if (!response) {
        log::consoleError("API: Token refresh request error: " + response.message());
        return Error{std::string(kRefreshFailed)};
    }
    // Only a refusal signs out; network errors and other statuses return kRefreshFailed and keep
    // the user.
    if (response->status == 401 || response->status == 403) {
        return logoutAccount(std::string(kRefreshFailed), user.uuid);
    }
    if (!response->success()) {
        log::consoleError("API: Token refresh failed. Status: " + response->statusText());
        return Error{std::string(kRefreshFailed)};
    }
    // Parsing without exceptions turns malformed text into a discarded value.
    const nlohmann::json parsed = nlohmann::json::parse(response->body, nullptr, false);
    if (parsed.is_discarded()) {
        log::consoleError("API: Token refresh response is not JSON.");
        return Error{std::string(kRefreshNotJson)};
    }
    std::optional<RefreshedTokens> tokens = findRefreshedTokens(parsed);
    if (!tokens) {
        // Strings are masked so an unrecognised layout can be logged without writing out a token.
        log::console("API: Token refresh response body: " + serialise(maskStrings(parsed)));
        return Error{std::string(kRefreshMissingToken)};
    }
    log::console("API: Token refreshed successfully.");
    auto saved = m_host.saveRefreshedTokens(user.uuid, *tokens);
    // A store error (saved failed) still lets the new token be used; only a false answer, meaning
    // the account is no longer current, stops the repeat.
    if (saved && !*saved) {
        // The account signed out (or was replaced) while the refresh was on its way: the tokens
        // belong to nobody now, and the request is not repeated with them.
        return Error{std::string(kUserNotFound)};
    }
    // The old token's fingerprint is remembered so replacedToken() can reject records read before
    // this refresh.
    rememberReplaced(user.uuid, user.token);
    // The new token is used for the repeat even when it could not be stored.
    return std::move(tokens->access);
}

void ApiClient::rememberReplaced(const std::string& account, const std::string& token) {
    // Only the last eight replacements are kept; the oldest is dropped first.
    constexpr std::size_t kRemembered = 8;
    std::lock_guard lock(m_mutex);
    m_replaced.emplace_back(account, std::hash<std::string>{}(token));
    while (m_replaced.size() > kRemembered) {
        m_replaced.pop_front();
    }
}

bool ApiClient::replacedToken(const std::string& account, const std::string& token) {
    const std::size_t fingerprint = std::hash<std::string>{}(token);
    std::lock_guard lock(m_mutex);
    return std::any_of(m_replaced.begin(), m_replaced.end(), [&](const auto& entry) {
        return entry.first == account && entry.second == fingerprint;
    });
}

// True only between a successful refresh that had waiters and the moment the last of them takes
// its token.
bool ApiClient::holdsRefreshedToken() {
    std::lock_guard lock(m_mutex);
    return m_flight && m_flight->outcome && m_flight->outcome->ok();
}

Error ApiClient::logout_and_fail(std::string reason) {
    return logoutAccount(std::move(reason), std::nullopt);
}

// The reason is logged only when the sign-out took place, but it is returned as the error either
// way.
Error ApiClient::logoutAccount(std::string reason, const std::optional<std::string>& account) {
    if (m_host.signOutAccount(account)) {
        log::console("API Logout: " + reason);
    }
    return Error{std::move(reason)};
}

}  // namespace kelvora::service
