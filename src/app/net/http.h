#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ovira::net {

// Which redirects a request follows (at most 5, http and https only).
enum class Redirects {
  // Only within the first address's origin (scheme, host and port): the
  // rule for server API calls, whose requests carry the sign-in token and
  // the password. A redirect elsewhere comes back as the 3xx reply itself.
  SAME_ORIGIN,
  // Anywhere, for plain downloads. Crossing to another origin drops the
  // credentials headers (Authorization, Cookie) and never re-sends a body.
  ANY_ORIGIN,
};

// One blocking HTTP request; the HTTP library behind it stays in http.cpp.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // the only headers sent
  std::optional<std::string> body;
  // A body streamed from this file instead of `body` (uploads of files too
  // large to hold in memory). The file is opened when the request starts.
  std::optional<std::filesystem::path> body_file;
  double timeout_seconds = 20.0;           // total time limit
  std::optional<bool> verify;              // TLS verification, see ssl_context_for_url
  std::size_t max_body_bytes = 32u << 20;  // a longer reply body is refused
  Redirects redirects = Redirects::SAME_ORIGIN;
  // Verify https against the operating system's trust store instead of the
  // application's CA bundle (a second try for downloads).
  bool system_trust = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  // With a body_file: the bytes sent and the lower-case hexadecimal SHA-256
  // of exactly those bytes (taken while streaming; a hop that sends the body
  // again after a redirect starts them over).
  std::uint64_t body_bytes_sent = 0;
  std::string body_sha256;
  std::string url;           // the address that gave this reply (after redirects)
  std::string redirect_url;  // for a redirect not followed: where it pointed
};

// The request's body_file could not be opened or read; no reply was taken
// as complete.
class BodyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "scheme://host:port" of an address, in lower case with the scheme's
// default port filled in; empty for an address that cannot be read.
std::string url_origin(const std::string& url);

// Why a request got no HTTP reply.
struct TransportFailure {
  enum class Kind { DNS, TLS, TIMEOUT, REFUSED, TOO_LARGE, OTHER };
  Kind kind = Kind::OTHER;
  int os_error = 0;   // errno of the failing system call, 0 when unknown
  int win_error = 0;  // Windows socket error number, 0 elsewhere
  std::string text;   // the HTTP library's description (for logs only)
};

class TransportError : public std::runtime_error {
 public:
  explicit TransportError(TransportFailure f)
      : std::runtime_error(f.text), failure_(std::move(f)) {}
  const TransportFailure& failure() const { return failure_; }

 private:
  TransportFailure failure_;
};

// Sends the request and returns any HTTP reply (error statuses included).
// Redirects are followed by `request.redirects` (301/302 turn a POST into a
// GET, 303 turns any method into a GET, 307/308 keep method and body), and
// TLS is set up anew for every hop by ssl_context_for_url of that hop's
// address: an address that skips certificate checks does not pass that
// exemption on to the next. `verify` applies to hops within the first
// address's origin; elsewhere the hop's own host decides. A body (`body` or
// `body_file`) is sent again only to the same origin. Throws TransportError
// when no reply arrived, and BodyFileError when the body_file cannot be
// opened or read.
HttpResponse http_request(const HttpRequest& request);

}  // namespace ovira::net
