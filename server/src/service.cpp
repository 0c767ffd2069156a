/*
 * Turns HTTP requests into replies. admit can refuse a request from its head and declared body
 * length, handle runs it with retries, and dispatch picks the endpoint from the path segments and
 * method. Endpoints refuse by throwing HttpError, which failure_reply maps to a status and body.
 * Student endpoints receive the AuthUser from require_student, which looks up the token hash that
 * login stored. Settings are read from the database at each use, and the current time comes from
 * the injected clock. Since handle can run a request more than once, effects outside a database
 * transaction can repeat.
 */
#include "service.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

#include "app/core/json_depth.h"
#include "app/core/time_utils.h"
#include "crypto.h"
#include "rows.h"
#include "schema.h"
#include "server_log.h"

#ifndef OVIRA_SERVER_VERSION
// Stands in when the build defines no version; health() reports it.
#define OVIRA_SERVER_VERSION "0.0.0"
#endif

namespace ovira::server {

namespace {

const char* SUPERSEDED_TEXT =
    "You signed in on another device. This session has been closed. Sign in again to continue.";

// Empty segments are dropped, so leading, doubled and trailing slashes do not change the route:
// "/api//student/me/" gives api, student, me.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto pos = path.find('/', start);
    std::string part =
        path.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (!part.empty()) parts.push_back(part);
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Accepts plain decimal digits with a value above zero. "42" gives 42 and "007" gives 7, while "",
// "0", "-1" and "4a" give nullopt.
std::optional<std::int64_t> parse_id(const std::string& text) {
  // Twelve digits stay below 10^12, so the multiplication below cannot overflow 64 bits.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

// Compares dotted version texts numerically ("0.2.11" > "0.2.9").
int compare_versions(const std::string& a, const std::string& b) {
  // Reading stops at the first character that is neither digit nor dot: "1.2-beta" gives {1, 2},
  // and "v1" gives an empty list.
  auto parts = [](const std::string& s) {
    std::vector<long> out;
    long cur = 0;
    bool any = false;
    for (char c : s) {
      if (c >= '0' && c <= '9') {
        cur = cur * 10 + (c - '0');
        any = true;
      } else if (c == '.') {
        out.push_back(cur);
        cur = 0;
      } else {
        break;
      }
    }
    if (any || !out.empty()) out.push_back(cur);
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0" and an empty version is older than any
    // with a nonzero part.
    long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

std::string iso_from_epoch(double seconds) {
  return ovira::core::iso_utc_from_seconds(seconds);
}

// Reads a wall-clock text as the time in zone `tz`: 09:00 in Asia/Kolkata becomes the epoch of
// 03:30 UTC that day. An unknown zone or unreadable text gives nullopt.
std::optional<double> local_to_epoch(const std::string& local, const std::string& tz) {
  QTimeZone zone(QByteArray::fromStdString(tz));
  if (!zone.isValid()) return std::nullopt;
  QString text = QString::fromStdString(local).trimmed().replace(' ', 'T');
  QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!dt.isValid()) dt = QDateTime::fromString(text, Qt::ISODate);
  if (!dt.isValid()) return std::nullopt;
  // Only the written date and time are taken over, so an offset or "Z" in the text has no effect;
  // the given zone decides.
  QDateTime in_zone(dt.date(), dt.time(), zone);
  return static_cast<double>(in_zone.toMSecsSinceEpoch()) / 1000.0;
}

// Keeps minutes only, so converting the result back with local_to_epoch loses the seconds. An
// unknown zone falls back to UTC here, where local_to_epoch returns nullopt.
std::string epoch_to_local(double seconds, const std::string& tz) {
  QTimeZone zone(QByteArray::fromStdString(tz));
  if (!zone.isValid()) zone = QTimeZone::utc();
  QDateTime dt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000.0), zone);
  return dt.toString("yyyy-MM-dd HH:mm").toStdString();
}

// Not the opposite of is_running_status: a status in neither list is neither closed nor running.
bool is_closed_status(const std::string& s) {
  return s == "submitted" || s == "auto_submitted" || s == "terminated";
}
bool is_running_status(const std::string& s) {
  return s == "in_progress" || s == "paused";
}

HttpReply HttpReply::json(int status, const Json& value) {
  HttpReply r;
  r.status = status;
  // Invalid UTF-8 in a string would make a strict dump throw; the replace handler writes U+FFFD
  // instead, so a damaged stored text still gives a reply.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

HttpReply HttpReply::error(int status, const std::string& message, const std::string& code) {
  Json j = {{"error", message}};
  // The "code" member is left out, not sent empty, when there is none.
  if (!code.empty()) j["code"] = code;
  return json(status, j);
}

ExamService::ExamService(Db& db, ServiceConfig config, Clock clock,
                         std::shared_ptr<LoginThrottle> throttle)
    : db_(db),
      config_(std::move(config)),
      clock_(std::move(clock)),
      throttle_(std::move(throttle)) {
  // An empty clock means the system's wall clock. Every time decision goes through now(), so a
  // supplied clock controls throttling and token expiry alike.
  if (!clock_) clock_ = [] { return ovira::core::wall_seconds(); };
  // A caller that passes a throttle can share its counts with other services; a null one gives
  // this service its own.
  if (!throttle_) throttle_ = std::make_shared<LoginThrottle>();
}

std::string ExamService::now_iso() const {
  return iso_from_epoch(now());
}

HttpReply ExamService::handle(const HttpRequest& req) {
  // A transaction the database undid to break a lock cycle left nothing
  // behind; the request runs again from the start.
  constexpr int MAX_RUNS = 3;
  for (int run = 1;; ++run) {
    try {
      return dispatch(req);
    } catch (const DbError& e) {
      // The first and second conflicts lead to another run; a third falls through to failure_reply
      // and ends as a 500.
      if (e.is_conflict() && run < MAX_RUNS) {
        log_warning("Request {} {} ran into another transaction; running it again", req.method,
                    req.path);
        continue;
      }
      return failure_reply(req, std::current_exception());
    } catch (...) {
      return failure_reply(req, std::current_exception());
    }
  }
}

// Rethrows the captured exception so that admit and handle share one mapping from exception type
// to reply. HttpError texts go to the client as they are; for other failures the cause goes to the
// log and the client gets a general message.
HttpReply ExamService::failure_reply(const HttpRequest& req, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    HttpReply r = HttpReply::error(e.status, e.message, e.code);
    if (e.retry_after_seconds > 0)
      r.headers.emplace_back("Retry-After", std::to_string(e.retry_after_seconds));
    return r;
  } catch (const DbError& e) {
    log_error("Database error on {} {}: {}", req.method, req.path, e.what());
    return HttpReply::error(500, "The exam server had a problem. Try again in a minute.",
                            "SERVER_ERROR");
  } catch (const std::exception& e) {
    log_error("Request failed {} {}: {}", req.method, req.path, e.what());
    return HttpReply::error(500, "The exam server had a problem. Try again in a minute.",
                            "SERVER_ERROR");
  }
}

// Needs only the head and the declared length, not the body. nullopt lets the request go on; a
// reply is the refusal to send.
std::optional<HttpReply> ExamService::admit(const HttpRequest& head, std::uint64_t body_length) {
  try {
    const auto p = split_path(head.path);
    if (p.size() >= 2 && p[0] == "storage" && head.method == "PUT") {
      std::string key;
      // Rebuilds the key the same way as dispatch, so admit_upload and storage_put are given the
      // same text: "/storage/a/b" gives "a/b".
      for (std::size_t i = 1; i < p.size(); ++i) key += (i > 1 ? "/" : "") + p[i];
      admit_upload(head, key, body_length);
      return std::nullopt;
    }
    // Readiness reports have a limit of their own; other requests outside storage uploads share
    // the configured JSON limit.
    const std::size_t limit =
        head.path == "/api/student/readiness" ? MAX_READINESS_BODY : config_.max_json_body;
    if (body_length > limit) throw HttpError{413, "The request is too large.", "TOO_LARGE"};
    return std::nullopt;
  } catch (...) {
    return failure_reply(head, std::current_exception());
  }
}

// The order of the blocks matters: storage, file links, health and ui-copy come before the version
// gate, so they answer clients of any version, while sign-in and the student endpoints come after
// it.
HttpReply ExamService::dispatch(const HttpRequest& req) {
  const auto p = split_path(req.path);
  const std::string& m = req.method;
  // Runs ahead of the routes because later segments become storage keys and file names; dot
  // segments, backslashes and NUL bytes are refused for every path.
  for (const auto& seg : p) {
    if (seg == "." || seg == ".." || seg.find('\\') != std::string::npos ||
        seg.find('\0') != std::string::npos)
      throw HttpError{400, "The request path is not valid.", "BAD_PATH"};
  }
  // Called once a path has matched, so a known path with the wrong method gives 405, while an
  // unknown path gives 404.
  auto method_must = [&m](const char* want) {
    if (m != want) throw HttpError{405, "This method is not allowed here.", "METHOD_NOT_ALLOWED"};
  };
  auto ok = [](const Json& j) { return HttpReply::json(200, j); };

  // Storage and file links carry their own signature instead of a token.
  if (p.size() >= 2 && p[0] == "storage") {
    method_must("PUT");
    std::string key;
    for (std::size_t i = 1; i < p.size(); ++i) key += (i > 1 ? "/" : "") + p[i];
    return storage_put(req, key);
  }
  if (p.size() == 4 && p[0] == "files" && p[1] == "papers") {
    method_must("GET");
    // A malformed id is answered like a missing file, with 404, before the link is looked at.
    auto id = parse_id(p[2]);
    if (!id) throw HttpError{404, "File not found.", "NOT_FOUND"};
    return download_paper(req, *id, p[3]);
  }
  // Plain health check for scripts that wait for the server to come up.
  if (p.size() == 1 && p[0] == "health") {
    method_must("GET");
    return ok(health());
  }
  if (p.empty() || p[0] != "api") throw HttpError{404, "Not found.", "NOT_FOUND"};

  if (p.size() == 2 && p[1] == "health") {
    method_must("GET");
    return ok(health());
  }
  if (p.size() == 2 && p[1] == "ui-copy") {
    method_must("GET");
    return ok(ui_copy());
  }

  // A client older than the configured minimum is told to update before
  // anything else happens.
  if (auto min = setting("min_client_version"); min && min->is_string()) {
    auto it = req.headers.find("x-ovira-version");
    std::string have = it == req.headers.end() ? "" : it->second;
    // A request without a version is treated as older: every Ovira client sends one.
    if (have.empty() || compare_versions(have, min->get<std::string>()) < 0) {
      throw HttpError{426,
                      "This version of Ovira is too old. Install version " +
                          min->get<std::string>() +
                          " or newer from your exam organiser, then sign in again.",
                      "APP_UPDATE_REQUIRED"};
    }
  }

  if (p.size() == 3 && p[1] == "auth" && p[2] == "login") {
    method_must("POST");
    return ok(login(req));
  }
  if (p.size() < 3 || p[1] != "student") throw HttpError{404, "Not found.", "NOT_FOUND"};

  // In the routes below, require_student is evaluated as an argument, so a missing or ended
  // sign-in throws before the endpoint's own code starts.
  const std::string& r = p[2];
  if (p.size() == 3 && r == "me") {
    method_must("GET");
    return ok(me(require_student(req)));
  }
  // An exams or attempts path of another shape matches nothing in its block and falls through to
  // the 404 at the end.
  if (r == "exams") {
    if (p.size() == 3) {
      method_must("GET");
      return ok(list_exams(require_student(req)));
    }
    auto id = parse_id(p[3]);
    if (!id) throw HttpError{404, "Exam not found.", "NOT_FOUND"};
    if (p.size() == 4) {
      method_must("GET");
      return ok(get_exam(require_student(req), *id));
    }
    if (p.size() == 5 && p[4] == "paper") {
      method_must("GET");
      return ok(get_paper(require_student(req), *id));
    }
    if (p.size() == 6 && p[4] == "papers") {
      method_must("GET");
      return ok(get_paper_link(req, require_student(req), *id, p[5]));
    }
  }
  if (r == "attempts") {
    if (p.size() == 3) {
      method_must("POST");
      return ok(start_attempt(req, require_student(req)));
    }
    if (p.size() == 5 && p[4] == "submit") {
      method_must("POST");
      return ok(submit(req, require_student(req), p[3]));
    }
  }
  if (p.size() == 3 && r == "sync") {
    method_must("POST");
    return ok(sync(req, require_student(req)));
  }
  if (p.size() == 4 && r == "identity" && p[3] == "reference") {
    method_must("GET");
    return ok(identity_reference(require_student(req)));
  }
  if (p.size() == 4 && r == "identity" && p[3] == "checks") {
    method_must("POST");
    return ok(identity_check(req, require_student(req)));
  }
  if (p.size() == 4 && r == "terms" && p[3] == "accept") {
    method_must("POST");
    return ok(accept_terms(req, require_student(req)));
  }
  if (p.size() == 3 && r == "readiness") {
    method_must("POST");
    return ok(readiness(req, require_student(req)));
  }
  if (p.size() == 4 && r == "evidence" && p[3] == "presign") {
    method_must("POST");
    // presign builds its own HttpReply, so it is not wrapped in ok() like its neighbours.
    return presign(req, require_student(req));
  }
  if (p.size() == 4 && r == "evidence" && p[3] == "complete") {
    method_must("POST");
    return ok(complete_evidence(req, require_student(req)));
  }
  throw HttpError{404, "Not found.", "NOT_FOUND"};
}

// Checks go from cheap to costly: size, then nesting depth on the raw text, then the parse, so an
// oversized or very deep body is refused before a JSON tree is built.
Json ExamService::parse_json_object(const HttpRequest& req, std::size_t max_bytes) {
  if (req.body.size() > max_bytes) throw HttpError{413, "The request is too large.", "TOO_LARGE"};
  if (!ovira::core::json_depth_within(req.body, MAX_JSON_DEPTH))
    throw HttpError{400, "The request is nested too deeply.", "BAD_JSON"};
  Json body;
  try {
    body = Json::parse(req.body);
  } catch (const Json::parse_error&) {
    throw HttpError{400, "The request is not valid JSON.", "BAD_JSON"};
  }
  // Callers look members up by name, so arrays and bare values are refused here.
  if (!body.is_object()) throw HttpError{400, "The request must be a JSON object.", "BAD_REQUEST"};
  return body;
}

// A missing or null exam_id both mean "no exam". The check is on the JSON type, so 5 is accepted
// but 5.0 and "5" are refused. A given id is returned only after require_assignment has let it
// through for this candidate.
std::optional<std::int64_t> ExamService::optional_exam_id(const Json& body,
                                                          std::int64_t candidate_id) {
  if (!body.contains("exam_id") || body["exam_id"].is_null()) return std::nullopt;
  if (!body["exam_id"].is_number_integer())
    throw HttpError{400, "exam_id must be a whole number.", "BAD_REQUEST"};
  const auto exam_id = body["exam_id"].get<std::int64_t>();
  require_assignment(exam_id, candidate_id);
  return exam_id;
}

// Strict about names: a key outside `allowed_keys` fails the whole request, so a new client field
// must be added to the endpoint's list before clients send it.
Json ExamService::parse_body(const HttpRequest& req, const std::vector<std::string>& allowed_keys) {
  Json body = parse_json_object(req, config_.max_json_body);
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (std::find(allowed_keys.begin(), allowed_keys.end(), it.key()) == allowed_keys.end())
      throw HttpError{400, "Unknown field: " + it.key(), "UNKNOWN_FIELD"};
  }
  return body;
}

std::optional<Json> ExamService::setting(const std::string& key) {
  auto text =
      db_.scalar_text("SELECT value_json FROM application_settings WHERE \"key\" = ?", {key});
  if (!text) return std::nullopt;
  Json v = parse_stored_json(*text);
  // A stored JSON null counts the same as no row, so callers need only one test for "not set".
  if (v.is_null()) return std::nullopt;
  return v;
}

// Writes through the same connection as the caller, so an entry made inside an open transaction is
// kept or undone together with the change it describes. Without an actor, NULL is stored.
void ExamService::audit(std::optional<std::int64_t> actor, const std::string& action,
                        const std::string& entity, const std::string& entity_id,
                        const Json& details, const std::string& ip) {
  db_.run(
      "INSERT INTO audit_logs (actor_user_id, action, entity, entity_id, details_json, ip_address) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {actor ? DbValue(*actor) : DbValue(nullptr), action, entity, entity_id, details.dump(), ip});
}

Json ExamService::health() {
  Json j = {{"ok", true},
            {"version", OVIRA_SERVER_VERSION},
            {"schema_version", schema_version(db_)},
            {"time", now_iso()}};
  return j;
}

Json ExamService::ui_copy() {
  auto copy = setting("ui_copy");
  // Clients get an object in every case; a missing or wrongly typed setting becomes {}.
  return Json{{"ui_copy", copy && copy->is_object() ? *copy : Json::object()}};
}

// ---- sign-in -------------------------------------------------------------

Json ExamService::login(const HttpRequest& req) {
  Json body = parse_body(req, {"username", "password"});
  if (!body.contains("username") || !body["username"].is_string() || !body.contains("password") ||
      !body["password"].is_string())
    throw HttpError{400, "Enter your user name and password.", "BAD_REQUEST"};
  std::string username = body["username"].get<std::string>();
  std::string password = body["password"].get<std::string>();
  // Guessing is slowed down per user name and per address before any
  // password is looked at.
  if (const double wait = throttle_->wait_seconds(username, req.remote_address, now()); wait > 0) {
    // Rounded up so that the wait told to the client is never too short: 0.2 s becomes 1, which
    // also keeps Retry-After above zero.
    const int seconds = static_cast<int>(std::ceil(wait));
    log_warning("Sign-in throttled username_len={} from {} for {} s", username.size(),
                req.remote_address, seconds);
    throw HttpError{429,
                    "Too many sign-in attempts. Wait " + std::to_string(seconds) +
                        (seconds == 1 ? " second" : " seconds") + ", then try again.",
                    "TOO_MANY_ATTEMPTS", seconds};
  }
  // Out-of-range input skips the database and the hash but still counts as a failure. The name is
  // cut to 64 characters first, which bounds what the throttle is given.
  if (username.empty() || username.size() > 64 || password.empty() || password.size() > 1024) {
    throttle_->record_failure(username.substr(0, 64), req.remote_address, now());
    throw HttpError{401, "Wrong user name or password.", "INVALID_CREDENTIALS"};
  }

  // Read, then let go of the statement before the slow hash: a read left
  // open would pin an old snapshot, and the write transaction below could
  // then not start once another connection had written meanwhile.
  bool found = false, active = false;
  std::int64_t user_id = 0;
  std::string stored, role;
  {
    Stmt st(db_, "SELECT id, password_hash, role, is_active FROM users WHERE username = ?");
    st.bind(1, username);
    found = st.step();
    if (found) {
      user_id = st.get_int(0);
      stored = st.get_text(1);
      role = st.get_text(2);
      active = st.get_int(3) != 0;
    }
  }
  // Unknown names cost the same hash work as known ones.
  static const std::string dummy = hash_password("not a password");
  // verify_password must stay on the left of &&: with `found` first, an unknown name would skip
  // the hash work.
  bool good = verify_password(password, found ? stored : dummy) && found;
  // A disabled account gets the same answer as a wrong password, and also counts as a failure.
  if (!good || !active) {
    throttle_->record_failure(username, req.remote_address, now());
    log_warning("Sign-in refused username_len={} from {}", username.size(), req.remote_address);
    throw HttpError{401, "Wrong user name or password.", "INVALID_CREDENTIALS"};
  }
  throttle_->record_success(username);

  // The plain token exists only in the reply; the table keeps its SHA-256, which authenticate
  // computes again to find the row.
  std::string token = new_token();
  // This local hides the now() method, hence `this->now()` further down.
  std::string now = now_iso();
  Transaction tx(db_, Transaction::Account{user_id});
  // One sign-in at a time: the earlier token now answers "signed in elsewhere".
  db_.run(
      "UPDATE auth_tokens SET revoked_at = ?, revoked_reason = 'superseded' WHERE user_id = ? AND "
      "revoked_at IS NULL",
      {now, user_id});
  // A lifetime of zero or less leaves NULL, which authenticate reads as a token that does not
  // expire.
  DbValue expires = nullptr;
  if (config_.token_ttl_seconds > 0)
    expires = iso_from_epoch(this->now() + config_.token_ttl_seconds);
  db_.run("INSERT INTO auth_tokens (user_id, token_hash, expires_at) VALUES (?, ?, ?)",
          {user_id, sha256_hex(token), expires});
  db_.run("UPDATE users SET last_login_at = ? WHERE id = ?", {now, user_id});
  audit(user_id, "login", "users", std::to_string(user_id), Json{{"role", role}},
        req.remote_address);
  tx.commit();

  Json reply = Json::object();
  reply["token"] = token;
  reply["role"] = role;
  reply["user"] = {{"id", user_id}, {"username", username}};
  // An account without a candidate row can still sign in; its "candidate" is null.
  auto cid = db_.scalar_int("SELECT id FROM candidates WHERE user_id = ?", {user_id});
  reply["candidate"] = cid ? candidate_json(*cid) : Json(nullptr);
  log_info("Signed in user_id={} role={}", user_id, role);
  return reply;
}

// Turns the bearer token into a user, or throws a 401 whose code tells the client why: not signed
// in, unknown or revoked, superseded, expired or disabled.
AuthUser ExamService::authenticate(const HttpRequest& req) {
  auto it = req.headers.find("authorization");
  std::string header = it == req.headers.end() ? "" : it->second;
  const std::string prefix = "Bearer ";
  // The prefix is matched exactly, including case, and at least one character must follow it.
  if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0)
    throw HttpError{401, "Sign in to continue.", "NOT_SIGNED_IN"};
  std::string token = header.substr(prefix.size());
  // The getters below use these column positions, so a change to the select list must be carried
  // through to them. The left join keeps users without a candidate, with 0 as their candidate id.
  Stmt st(db_,
          "SELECT t.id, t.user_id, t.expires_at, t.revoked_at, t.revoked_reason, u.username, "
          "u.role, u.is_active, COALESCE(c.id, 0) "
          "FROM auth_tokens t JOIN users u ON u.id = t.user_id "
          "LEFT JOIN candidates c ON c.user_id = u.id WHERE t.token_hash = ?");
  st.bind(1, sha256_hex(token));
  if (!st.step())
    throw HttpError{401, "Your sign-in is no longer valid. Sign in again.", "INVALID_TOKEN"};
  // Comes before the expiry test, so a superseded token still explains the other sign-in after its
  // lifetime has passed.
  if (!st.is_null(3)) {
    if (st.get_text(4) == "superseded") throw HttpError{401, SUPERSEDED_TEXT, "SESSION_SUPERSEDED"};
    throw HttpError{401, "Your sign-in is no longer valid. Sign in again.", "INVALID_TOKEN"};
  }
  if (auto exp = st.get_opt_text(2)) {
    auto when = ovira::core::parse_iso_seconds(*exp);
    // An expiry that cannot be read counts as passed, and a token is already expired at the exact
    // second of its expiry.
    if (!when || *when <= now())
      throw HttpError{401, "Your sign-in has expired. Sign in again.", "TOKEN_EXPIRED"};
  }
  // Read afresh with each request, so disabling an account also stops tokens issued earlier.
  if (st.get_int(7) == 0)
    throw HttpError{401, "This account is disabled. Contact your exam organiser.", "DISABLED"};
  AuthUser u;
  u.user_id = st.get_int(1);
  u.username = st.get_text(5);
  u.role = st.get_text(6);
  u.candidate_id = st.get_int(8);
  return u;
}

AuthUser ExamService::require_student(const HttpRequest& req) {
  AuthUser u = authenticate(req);
  // The sign-in itself is valid here, so the answer is 403, not 401. Past this point candidate_id
  // is never 0.
  if (u.role != "student" || u.candidate_id == 0)
    throw HttpError{403, "This account is not a student account.", "NOT_A_STUDENT"};
  return u;
}

Json ExamService::me(const AuthUser& u) {
  return Json{{"user", {{"id", u.user_id}, {"username", u.username}}},
              {"role", u.role},
              {"candidate", candidate_json(u.candidate_id)}};
}

std::string ExamService::candidate_timezone(std::int64_t candidate_id) {
  // The default applies when the lookup yields no timezone.
  return db_.scalar_text("SELECT timezone FROM candidates WHERE id = ?", {candidate_id})
      .value_or("Asia/Kolkata");
}

Json ExamService::terms_state(std::int64_t candidate_id) {
  Json terms = Json::object();
  auto current = setting("terms");
  std::int64_t revision = 0;
  if (current && current->is_object()) {
    revision = current->value("revision_id", std::int64_t{0});
  }
  // A revision of 0 or less means there is nothing to accept, and the query is skipped. Acceptance
  // is stored per revision: a candidate who accepted 3 is asked again once the setting says 4.
  bool accepted =
      revision <= 0 ||
      db_.scalar_int("SELECT 1 FROM terms_acceptances WHERE candidate_id = ? AND revision_id = ?",
                     {candidate_id, revision})
          .has_value();
  terms["accept_at_login"] = !accepted;
  terms["revision_id"] = revision;
  if (current && current->is_object()) {
    terms["title"] = current->value("title", std::string("Terms & Conditions"));
    terms["body_html"] = current->value("body_html", std::string());
  }
  return terms;
}

Json ExamService::identity_state(std::int64_t candidate_id) {
  auto flag = setting("identity_verify_at_login");
  bool ask = flag && flag->is_boolean() && flag->get<bool>();
  // The highest id is the latest sign-in check; checks from other stages do not count.
  auto last = db_.scalar_text(
      "SELECT decision FROM identity_checks WHERE candidate_id = ? AND stage = 'LOGIN' ORDER BY id "
      "DESC LIMIT 1",
      {candidate_id});
  auto required = setting("identity_required");
  Json j = Json::object();
  // Any recorded decision ends the prompt, whatever it was; "status" carries the decision itself.
  j["verify_at_login"] = ask && !last;
  j["required"] = required && required->is_boolean() && required->get<bool>();
  j["status"] = last ? Json(*last) : Json(nullptr);
  return j;
}

// A missing candidate gives JSON null, with no terms or identity attached. Otherwise every column
// that row_json returns goes to the client except user_id, so a private column would have to be
// erased here too.
Json ExamService::candidate_json(std::int64_t candidate_id) {
  Json c = row_json(db_, "candidates", "id", candidate_id);
  if (c.is_null()) return c;
  c.erase("user_id");
  c["terms"] = terms_state(candidate_id);
  c["identity"] = identity_state(candidate_id);
  return c;
}

// ---- signed links ------------------------------------------------------

std::string ExamService::sign(const std::string& what) const {
  // The result depends on the exact text and on the secret: a link must be checked against the
  // same string it was signed with, and a changed secret gives different signatures.
  return hmac_sha256_hex(config_.signing_secret, what);
}

std::string ExamService::link_base(const HttpRequest& req) const {
  // The configured public address wins over the origin taken from the request. Trailing slashes
  // are removed below, so a path starting with "/" can be appended without doubling it.
  std::string base = config_.public_url.empty() ? req.origin : config_.public_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace ovira::server
