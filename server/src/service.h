#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "login_throttle.h"

namespace ovira::server {

using Json = nlohmann::ordered_json;

// One HTTP request as the service sees it (the transport fills it in).
struct HttpRequest {
  std::string method;  // upper case
  std::string path;    // decoded path without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remote_address;
  // "http://address:port" of the connection's local end (for absolute upload
  // links when no public address is configured); never taken from Host.
  std::string origin;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpReply json(int status, const Json& value);
  static HttpReply error(int status, const std::string& message, const std::string& code = "");
};

// A refusal with a student-readable text and an optional machine code; the
// service turns it into {"error": text, "code": code}.
struct HttpError {
  int status;
  std::string message;
  std::string code;
  // Sent as Retry-After when positive (refusals that pass with time).
  int retry_after_seconds = 0;
};

// Largest readiness report body (a device report, far below the JSON limit).
constexpr std::size_t MAX_READINESS_BODY = 256 * 1024;

struct ServiceConfig {
  // Folder of the evidence storage; empty means storage is not configured
  // (pre-signing answers 503).
  std::string storage_dir;
  // Key of the HMAC that signs upload and paper links.
  std::string signing_secret;
  // Address put in front of signed links; empty: the request's own origin.
  std::string public_url;
  int upload_link_ttl_seconds = 900;
  int paper_link_ttl_seconds = 300;
  // How far ahead of the server's clock a client's time stamps may be;
  // later stamps are taken as the server's time plus this.
  int max_client_clock_ahead_seconds = 60;
  // An attempt still running this long after its time ran out by the
  // server's clock is closed by the server (pauses for lost connections
  // are not known to the server; this allows for them).
  int time_over_grace_seconds = 15 * 60;
  // A sign-in lasts this long without a new sign-in (0: until superseded).
  int token_ttl_seconds = 7 * 24 * 3600;
  std::size_t max_json_body = 8u * 1024u * 1024u;
  std::size_t max_upload_bytes = 256u * 1024u * 1024u;
  std::size_t max_sync_items = 1000;
  // What one student may store; beyond it requests are refused with 413
  // (too many bytes) or 429 (too many records) instead of filling the disk.
  std::int64_t max_evidence_files_per_attempt = 2000;
  std::uint64_t max_evidence_bytes_per_attempt = 2ull * 1024u * 1024u * 1024u;
  std::int64_t max_identity_checks_per_student = 40;
  std::int64_t max_identity_image_bytes_per_student = 48ll * 1024 * 1024;
  std::int64_t max_readiness_reports_per_student = 200;
  std::int64_t max_terms_acceptances_per_student = 40;
  // What one proctoring session may push through sync: a session of a long
  // exam records a few thousand events and scores; beyond these the items
  // are answered "failed" instead of growing the database without end.
  std::int64_t max_events_per_session = 20000;
  std::int64_t max_risk_scores_per_session = 10000;
  // Largest stored "metadata" of an event or "breakdown" of a score (JSON
  // text); a larger one is replaced by a note saying it was dropped.
  std::size_t max_record_json_bytes = 16 * 1024;
};

struct AuthUser {
  std::int64_t user_id = 0;
  std::int64_t candidate_id = 0;  // 0 for administrators
  std::string username;
  std::string role;
};

// Everything the reference examination server does, behind one call per
// request. One per worker thread, each with its own database connection.
class ExamService {
 public:
  using Clock = std::function<double()>;  // wall time, epoch seconds
  // `throttle` is shared by the services of one process's workers (a new
  // one when not given).
  ExamService(Db& db, ServiceConfig config, Clock clock = {},
              std::shared_ptr<LoginThrottle> throttle = nullptr);

  HttpReply handle(const HttpRequest& request);
  // Decides on a request's head and declared body length, before the body is
  // read: a refusal (body over the route's limit; an upload whose link,
  // size or quota fails), or nothing to go on and read it.
  std::optional<HttpReply> admit(const HttpRequest& head, std::uint64_t body_length);

  const ServiceConfig& config() const { return config_; }

 private:
  HttpReply dispatch(const HttpRequest& req);
  // The reply for a failure while handling `req` (HttpError, database, other).
  HttpReply failure_reply(const HttpRequest& req, std::exception_ptr failure);

  // Routes.
  Json health();
  Json login(const HttpRequest& req);
  Json me(const AuthUser& u);
  Json ui_copy();
  Json list_exams(const AuthUser& u);
  Json get_exam(const AuthUser& u, std::int64_t exam_id);
  Json get_paper(const AuthUser& u, std::int64_t exam_id);
  Json get_paper_link(const HttpRequest& req, const AuthUser& u, std::int64_t exam_id,
                      const std::string& kind);
  HttpReply download_paper(const HttpRequest& req, std::int64_t exam_id, const std::string& kind);
  Json start_attempt(const HttpRequest& req, const AuthUser& u);
  Json sync(const HttpRequest& req, const AuthUser& u);
  Json submit(const HttpRequest& req, const AuthUser& u, const std::string& attempt_uuid);
  Json identity_reference(const AuthUser& u);
  Json identity_check(const HttpRequest& req, const AuthUser& u);
  Json accept_terms(const HttpRequest& req, const AuthUser& u);
  Json readiness(const HttpRequest& req, const AuthUser& u);
  HttpReply presign(const HttpRequest& req, const AuthUser& u);
  HttpReply storage_put(const HttpRequest& req, const std::string& key);
  // Everything an upload of `length` bytes to `key` must pass (link, size,
  // write-once, quota); an HttpError otherwise.
  void admit_upload(const HttpRequest& req, const std::string& key, std::uint64_t length);
  Json complete_evidence(const HttpRequest& req, const AuthUser& u);

  // Helpers.
  AuthUser authenticate(const HttpRequest& req);
  AuthUser require_student(const HttpRequest& req);
  // The body as a JSON object of at most `max_bytes`, else a 413/400 HttpError.
  Json parse_json_object(const HttpRequest& req, std::size_t max_bytes);
  // parse_json_object with the configured limit and only `allowed_keys`.
  Json parse_body(const HttpRequest& req, const std::vector<std::string>& allowed_keys);
  // The optional "exam_id" of a body, checked as a whole number assigned to
  // the candidate.
  std::optional<std::int64_t> optional_exam_id(const Json& body, std::int64_t candidate_id);
  std::string now_iso() const;
  double now() const { return clock_(); }
  Json candidate_json(std::int64_t candidate_id);
  Json terms_state(std::int64_t candidate_id);
  Json identity_state(std::int64_t candidate_id);
  std::optional<Json> setting(const std::string& key);
  Json exam_json(std::int64_t exam_id, std::int64_t candidate_id);
  void require_assignment(std::int64_t exam_id, std::int64_t candidate_id);
  Json questions_json(std::int64_t exam_id);
  std::string candidate_timezone(std::int64_t candidate_id);

  struct AttemptRow {
    std::int64_t id = 0;
    std::string uuid;
    std::int64_t exam_id = 0;
    std::int64_t candidate_id = 0;
    std::string status;
    int attempt_no = 1;
  };
  std::optional<AttemptRow> find_attempt(const std::string& uuid);
  // The attempt when it belongs to the candidate; a 404 otherwise.
  AttemptRow own_attempt(const std::string& uuid, std::int64_t candidate_id);
  Json attempt_info(std::int64_t attempt_id, std::int64_t exam_id);
  Json recovery_reply(const AttemptRow& a);
  enum class AnswerWrite { STORED, NOT_ON_PAPER, OLDER_THAN_STORED };
  // Stores or replaces one answer; a copy older than the stored one is not
  // written (and is reported as such, never as stored).
  AnswerWrite upsert_answer(const AttemptRow& a, const Json& answer);
  // A client's clock reading (ISO text) no later than the server's clock
  // plus `ahead_seconds`; nothing when it cannot be read.
  std::optional<std::string> bounded_client_time(const Json& value, double ahead_seconds) const;
  // Time left and used as the server allows them: the exam's duration plus
  // granted time, the time already used, and for attempts never reopened the
  // server's own clock since the start. Closes an attempt whose time ran out
  // long enough ago; returns true then.
  struct TimeBound {
    std::int64_t budget_ms = 0;       // everything the attempt may use
    std::int64_t elapsed_ms = 0;      // used as stored
    std::int64_t server_left_ms = 0;  // by the server's clock (budget when not known)
  };
  TimeBound time_bound(const AttemptRow& a);
  // `bound`, when given, receives the attempt's bound as read here (a
  // running attempt's; nothing for a closed one).
  bool close_if_time_over(const AttemptRow& a, std::optional<TimeBound>* bound = nullptr);
  // Marks an attempt closed with the server's own score; returns the result.
  Json finish_attempt(const AttemptRow& a, const std::string& status);
  Json stored_result(std::int64_t attempt_id);
  bool shows_marks(const AttemptRow& a, const std::string& status);

  // Sync pieces.
  struct ItemOutcome {
    enum Kind { SYNCED, WAITING, FAILED } kind = SYNCED;
    std::string reason;
  };
  ItemOutcome sync_item(const AuthUser& u, const std::string& type, const std::string& key,
                        const Json& payload);
  void timer_news(const AuthUser& u, Json& reply);

  // Signed links.
  std::string sign(const std::string& what) const;
  std::string link_base(const HttpRequest& req) const;

  void audit(std::optional<std::int64_t> actor, const std::string& action,
             const std::string& entity, const std::string& entity_id, const Json& details,
             const std::string& ip);

  Db& db_;
  ServiceConfig config_;
  Clock clock_;
  std::shared_ptr<LoginThrottle> throttle_;
};

// Helpers shared by the service and the administrator commands.
std::string iso_from_epoch(double seconds);
// Epoch seconds of a local wall-clock time ("YYYY-MM-DD HH:MM[:SS]") in a
// time zone; nothing when either cannot be read.
std::optional<double> local_to_epoch(const std::string& local, const std::string& tz);
// The local wall-clock text ("YYYY-MM-DD HH:MM") of an epoch time in a zone.
std::string epoch_to_local(double seconds, const std::string& tz);
bool is_closed_status(const std::string& status);
bool is_running_status(const std::string& status);

}  // namespace ovira::server
