/*
 * Sends the student API's requests and turns their failures into ApiError. The endpoint methods go
 * through request(), which adds the headers, sends, sorts out transport, redirect and status
 * errors, and parses the body with parse_reply(). login() stores the token that later requests
 * carry. Some methods then unwrap a field of the reply, while others return it as parsed.
 */
#include "app/api/api_client.h"

#include <cctype>

#include "app/config/constants.h"
#include "app/config/settings.h"
#include "app/core/json_depth.h"
#include "app/logging/log.h"
#include "app/net/http.h"

namespace ovira::api {

namespace {

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("api");
}

// Paths begin with "/", so a base ending in one would give a double slash. A base made only of
// slashes becomes empty, which request() treats as not set.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Percent-encodes one path segment so that a value can never change the
// route (a "/" or "?" inside an id, say).
std::string segment(const std::string& value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned, because a negative char would be invalid for isalnum and would
  // index outside the hex table.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low half: "/" is 0x2F, so "a/b" becomes "a%2Fb".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

ApiError reply_error() {
  return ApiError(SRV_REPLY_MESSAGE, std::nullopt, "SRV-REPLY");
}

}  // namespace

std::optional<Json> parse_reply(const std::string& body) {
  // An empty body counts as an empty object, so a success reply without content is no error. No
  // value means the text was nested too deeply or was not JSON.
  if (body.empty()) return Json::object();
  // Checked on the raw text, before a tree of that depth is built.
  if (!core::json_depth_within(body, MAX_REPLY_DEPTH)) return std::nullopt;
  try {
    return Json::parse(body);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

ApiClient::ApiClient(std::optional<std::string> base_url, std::string token, double timeout)
    : base_url_(
          strip_trailing_slashes(base_url ? *base_url : config::get_settings()->api_base_url)),
      token_(std::move(token)),
      timeout_(timeout) {}

// The copy starts with the present token; a later login on either client does not reach the other.
ApiClient ApiClient::clone() const {
  return ApiClient(base_url_, token_, timeout_);
}

Json ApiClient::request(const std::string& method, const std::string& path, const Json* body,
                        std::optional<double> timeout) {
  // Fails before anything is sent, with a configuration code instead of a network one.
  if (base_url_.empty()) {
    log()->error("API_BASE_URL is not set; {} {} not sent", method, path);
    throw ApiError(APP_CONFIG_MESSAGE, std::nullopt, "APP-CONFIG");
  }
  net::HttpRequest req;
  req.method = method;
  req.url = base_url_ + path;
  req.timeout_seconds = timeout.value_or(timeout_);
  req.max_body_bytes = MAX_REPLY_BYTES;
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("X-Ovira-Version", std::string(config::APP_VERSION));
  // A null body sends neither content nor a Content-Type. Invalid UTF-8 in a string is replaced
  // while dumping, where the default handler would throw.
  if (body) {
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);

  net::HttpResponse res;
  try {
    res = net::http_request(req);
  } catch (const net::TransportError& e) {
    // An oversized reply means the server did answer, so it is reported as a bad reply and not as
    // a network failure.
    if (e.failure().kind == net::TransportFailure::Kind::TOO_LARGE) {
      log()->warning("API {} {}{} reply larger than {} bytes refused", method, base_url_, path,
                     MAX_REPLY_BYTES);
      throw reply_error();
    }
    const std::string code = network_error_code(e.failure());
    log()->warning("API {} {} failed: {} {}", method, base_url_, code, e.failure().text);
    throw ApiError(network_error_message(code), std::nullopt, code);
  }

  const int status = static_cast<int>(res.status);
  if (status >= 300 && status < 400) {
    // A redirect to another server is never followed: the request may carry
    // the password or the sign-in token.
    log()->warning("API {} {}{} answered {} to another address; not followed: {}", method,
                   base_url_, path, status, res.redirect_url.substr(0, 180));
    throw ApiError(server_error_message(status), status);
  }
  if (status >= 400) {
    // Message and code are taken independently: an empty "error" falls back to the text for the
    // status, yet a "code" beside it is kept. A body that is not JSON, such as an HTML error page,
    // gives neither.
    std::optional<std::string> message, code;
    if (auto parsed = parse_reply(res.body); parsed && parsed->is_object()) {
      if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) {
        if (!it->get<std::string>().empty()) message = it->get<std::string>();
      }
      if (auto it = parsed->find("code"); it != parsed->end() && it->is_string()) {
        code = it->get<std::string>();
      }
    }
    if (!message) {
      log()->warning("API {} {}{} returned {}: {}", method, base_url_, path, status,
                     res.body.substr(0, 180));
      message = server_error_message(status);
    }
    throw ApiError(*message, status, code);
  }

  auto parsed = parse_reply(res.body);
  if (!parsed) {
    log()->warning("API {} {}{} sent a reply that is not JSON: {}", method, base_url_, path,
                   res.body.substr(0, 180));
    throw reply_error();
  }
  // The move avoids copying the whole tree out of the optional.
  return std::move(*parsed);
}

// Reports false instead of throwing an ApiError, and waits 2 s at most for the request. "ok" must
// be the boolean true; 1 or "true" does not count.
bool ApiClient::ping() {
  try {
    const Json reply = request("GET", "/api/health", nullptr, 2.0);
    if (!reply.is_object()) return false;
    auto it = reply.find("ok");
    return it != reply.end() && it->is_boolean() && it->get<bool>();
  } catch (const ApiError&) {
    return false;
  }
}

Json ApiClient::login(const std::string& username, const std::string& password) {
  const Json body = {{"username", username}, {"password", password}};
  Json reply = request("POST", "/api/auth/login", &body, 20.0);
  if (reply.is_object()) {
    // Without a string token in the reply, the earlier token stays in place; the caller gets the
    // whole reply either way.
    if (auto it = reply.find("token"); it != reply.end() && it->is_string()) {
      token_ = it->get<std::string>();
    }
  }
  return reply;
}

Json ApiClient::me() {
  return request("GET", "/api/student/me", nullptr, 5.0);
}

Json ApiClient::get_ui_copy() {
  Json reply = request("GET", "/api/ui-copy", nullptr, 8.0);
  if (reply.is_object()) {
    // Accepts the texts wrapped in "ui_copy" or as the reply object itself; a reply of another
    // type gives an empty object.
    if (auto it = reply.find("ui_copy"); it != reply.end() && it->is_object()) return *it;
    return reply;
  }
  return Json::object();
}

Json ApiClient::list_exams() {
  Json reply = request("GET", "/api/student/exams", nullptr, 20.0);
  if (reply.is_object()) {
    // A reply without an "exams" array reads as an empty list, but failed requests still throw.
    if (auto it = reply.find("exams"); it != reply.end() && it->is_array()) return *it;
  }
  return Json::array();
}

Json ApiClient::get_exam(long long exam_id) {
  Json reply = request("GET", "/api/student/exams/" + std::to_string(exam_id), nullptr, 20.0);
  if (reply.is_object()) {
    // Unlike in list_exams(), a missing object is an error here, because there is no meaningful
    // empty exam to return.
    if (auto it = reply.find("exam"); it != reply.end() && it->is_object()) return *it;
  }
  log()->warning("API GET exam {} reply has no exam object", exam_id);
  throw reply_error();
}

Json ApiClient::get_paper(long long exam_id) {
  return request("GET", "/api/student/exams/" + std::to_string(exam_id) + "/paper", nullptr, 20.0);
}

Json ApiClient::get_paper_link(long long exam_id, const std::string& kind) {
  // The kind is free text and must be encoded; the numeric id cannot contain a separator.
  return request("GET",
                 "/api/student/exams/" + std::to_string(exam_id) + "/papers/" + segment(kind),
                 nullptr, 20.0);
}

Json ApiClient::start_attempt(const Json& body) {
  return request("POST", "/api/student/attempts", &body, 20.0);
}

Json ApiClient::sync_items(const Json& items) {
  // The server is sent an object, so the bare list is wrapped under "items".
  const Json body = {{"items", items}};
  return request("POST", "/api/student/sync", &body, 20.0);
}

Json ApiClient::submit_attempt(const std::string& attempt_uuid, const Json& body) {
  return request("POST", "/api/student/attempts/" + segment(attempt_uuid) + "/submit", &body, 20.0);
}

Json ApiClient::get_identity_reference() {
  return request("GET", "/api/student/identity/reference", nullptr, 20.0);
}

Json ApiClient::post_identity_check(const Json& body) {
  return request("POST", "/api/student/identity/checks", &body, 20.0);
}

Json ApiClient::accept_terms(const Json& body) {
  return request("POST", "/api/student/terms/accept", &body, 20.0);
}

Json ApiClient::post_readiness(const Json& body) {
  return request("POST", "/api/student/readiness", &body, 20.0);
}

Json ApiClient::presign_evidence(const Json& body) {
  // The evidence calls allow 60 s where the other posts here allow 20 s.
  return request("POST", "/api/student/evidence/presign", &body, 60.0);
}

Json ApiClient::complete_evidence(const Json& body) {
  return request("POST", "/api/student/evidence/complete", &body, 60.0);
}

}  // namespace ovira::api
