#include "service/HttpClient.h"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace kelvora::service {
namespace {

constexpr std::string_view kCancelled = "request cancelled";

/// libcurl must be initialised once per process before any handle exists; the process keeps it.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
    void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

/// A header list; owns every node.
class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() { curl_slist_free_all(m_head); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    void append(const std::string& line) {
        curl_slist* next = curl_slist_append(m_head, line.c_str());
        if (next == nullptr) {
            throw std::bad_alloc();
        }
        m_head = next;
    }
    curl_slist* get() const { return m_head; }

private:
    curl_slist* m_head = nullptr;
};

/// What the callbacks of one transfer fill in.
struct Transfer {
    const HttpClient* client = nullptr;
    std::size_t maxBytes = 0;
    std::size_t received = 0;
    bool tooLarge = false;
    bool sinkFailed = false;
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::string body;
    std::string reason;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->received + n > t->maxBytes) {
        t->tooLarge = true;
        return 0;  // makes libcurl fail the transfer
    }
    t->received += n;
    if (t->sink != nullptr && *t->sink) {
        if (!(*t->sink)(std::string_view(data, n))) {
            t->sinkFailed = true;
            return 0;
        }
        return n;
    }
    t->body.append(data, n);
    return n;
}

/// Keeps the reason phrase of the last status line (a 100 Continue may precede the final one).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        t->reason.clear();
        auto codeStart = line.find(' ');
        if (codeStart != std::string_view::npos) {
            auto reasonStart = line.find(' ', codeStart + 1);
            if (reasonStart != std::string_view::npos) {
                t->reason = std::string(line.substr(reasonStart + 1));
            }
        }
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->client->cancelled() ? 1 : 0;
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl option failed: ") + curl_easy_strerror(rc));
    }
}

}  // namespace

/// The cache every transfer of one client shares (connections, DNS, TLS sessions), with the locks
/// libcurl asks for when several threads use it.
struct HttpClient::Shared {
    ShareHandle handle{curl_share_init()};
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        if (!handle) {
            throw std::runtime_error("libcurl share could not be created");
        }
        curl_share_setopt(handle.get(), CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(handle.get(), CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(handle.get(), CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

std::string standardReason(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

std::string HttpResponse::statusText() const {
    std::string text = std::to_string(status);
    if (!reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

HttpClient::HttpClient(HttpSettings settings) : m_settings(std::move(settings)) {
    initCurlOnce();
    m_shared = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    if (cancelled()) {
        return Error{std::string(kCancelled)};
    }
    // Declared before the handle, so they outlive it.
    Transfer transfer;
    transfer.client = this;
    transfer.maxBytes = request.maxResponseBytes.value_or(m_settings.maxResponseBytes);
    transfer.sink = &request.bodySink;
    std::array<char, CURL_ERROR_SIZE> errorText{};
    HeaderList headers;
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        return Error{"libcurl handle could not be created"};
    }
    CURL* h = easy.get();

    try {
        for (const std::string& line : request.headers) {
            headers.append(line);
        }
        // No "Expect: 100-continue" round trip before larger bodies.
        headers.append("Expect:");
        set(h, CURLOPT_URL, request.url.c_str());
        set(h, CURLOPT_SHARE, m_shared->handle.get());
        set(h, CURLOPT_PROTOCOLS_STR, "http,https");
        set(h, CURLOPT_NOSIGNAL, 1L);
        set(h, CURLOPT_FOLLOWLOCATION, 0L);
        set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connectTimeout.count()));
        set(h, CURLOPT_TIMEOUT_MS,
            static_cast<long>(request.totalTimeout.value_or(m_settings.totalTimeout).count()));
        if (request.stallTimeout) {
            set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTimeout->count()));
        }
        set(h, CURLOPT_ERRORBUFFER, errorText.data());
        if (!m_settings.caFile.empty()) {
            set(h, CURLOPT_CAINFO, m_settings.caFile.c_str());
        }
        if (request.body) {
            headers.append("Content-Type: application/json");
            set(h, CURLOPT_POSTFIELDS, request.body->data());
            set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        }
        if (request.method == "GET") {
            set(h, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "POST") {
            set(h, CURLOPT_POST, 1L);
            if (!request.body) {
                set(h, CURLOPT_POSTFIELDS, "");
            }
        } else {
            set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        set(h, CURLOPT_HTTPHEADER, headers.get());
        set(h, CURLOPT_WRITEFUNCTION, &onBody);
        set(h, CURLOPT_WRITEDATA, &transfer);
        set(h, CURLOPT_HEADERFUNCTION, &onHeader);
        set(h, CURLOPT_HEADERDATA, &transfer);
        set(h, CURLOPT_NOPROGRESS, 0L);
        set(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
        set(h, CURLOPT_XFERINFODATA, &transfer);
    } catch (const std::exception& e) {
        return Error{e.what()};
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK) {
            return Error{std::string(kCancelled)};
        }
        if (transfer.tooLarge) {
            return Error{"response body larger than " + std::to_string(transfer.maxBytes) + " bytes"};
        }
        if (transfer.sinkFailed) {
            return Error{"the response body could not be stored"};
        }
        std::string detail = errorText.data();
        return Error{detail.empty() ? std::string(curl_easy_strerror(rc)) : detail};
    }

    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.reason = transfer.reason.empty() ? standardReason(response.status) : std::move(transfer.reason);
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace kelvora::service
