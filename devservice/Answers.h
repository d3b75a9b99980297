#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/Result.h"
#include "devservice/Wire.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

/// How the local service writes its answers and reads request bodies; shared by the public routes
/// (DevService.cpp) and the admin routes (AdminRoutes.cpp).
namespace kelvora::devservice {

/// `body` as text; invalid UTF-8 is replaced rather than thrown on, so echoed input never turns an
/// answer into a 500.
std::string dumpJson(const OrderedJson& body);
void sendJson(httplib::Response& res, int status, const OrderedJson& body);
/// {"error": message} with `status`.
void sendError(httplib::Response& res, int status, const std::string& message);
/// Parses the body as JSON; on failure writes the 400 answer and returns nothing.
std::optional<Json> parseBody(const httplib::Request& req, httplib::Response& res);
/// Parses a JSON object body; 400 for malformed JSON, 422 for any other JSON value.
std::optional<Json> parseObjectBody(const httplib::Request& req, httplib::Response& res);
/// A 500 answer with the store's error text.
void sendStoreError(httplib::Response& res, const common::Error& error);

/// `text` with ASCII letters in upper case (methods, e-mail comparison).
std::string upper(std::string text);

}  // namespace kelvora::devservice
