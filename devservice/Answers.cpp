/*
 * Helpers that write JSON answers with a status and turn request bodies into parsed JSON. On
 * failure they write a 400, 422 or 500 answer themselves, so a caller only returns.
 */
#include "devservice/Answers.h"

#include <httplib.h>

#include <algorithm>

namespace kelvora::devservice {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kJson = "application/json";

}  // namespace

std::string dumpJson(const OrderedJson& body) {
    return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void sendJson(Response& res, int status, const OrderedJson& body) {
    res.status = status;
    res.set_content(dumpJson(body), kJson);
}

void sendError(Response& res, int status, const std::string& message) {
    sendJson(res, status, OrderedJson{{"error", message}});
}

std::optional<Json> parseBody(const Request& req, Response& res) {
    try {
        return Json::parse(req.body);
    } catch (const Json::parse_error& e) {
        sendError(res, 400, std::string("malformed JSON: ") + e.what());
        return std::nullopt;
    }
}

std::optional<Json> parseObjectBody(const Request& req, Response& res) {
    auto body = parseBody(req, res);
    // A nullopt from parseBody already carries its 400 answer, so only a JSON value that parsed
    // but is not an object gets the 422 here.
    if (body && !body->is_object()) {
        sendError(res, 422, "body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

void sendStoreError(Response& res, const common::Error& error) {
    sendError(res, 500, error.message);
}

std::string upper(std::string text) {
    // Works on unsigned char and touches only a to z. Other bytes, including UTF-8 sequences, pass
    // through unchanged, so "get" becomes "GET".
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return text;
}

}  // namespace kelvora::devservice
