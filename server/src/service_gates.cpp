// Pre-exam gates: Terms acceptance, identity reference and checks, readiness.
#include <algorithm>

#include "app/core/time_utils.h"
#include "crypto.h"
#include "rows.h"
#include "server_log.h"
#include "service.h"

namespace ovira::server {

namespace {

// Length of the face fingerprint every face model of the client produces.
constexpr std::size_t FACE_EMBEDDING_LENGTH = 128;

// A missing key and an explicit null both give nullopt, while an empty string comes back as a
// present value, so a caller that needs real text must also test for empty. max_len counts bytes,
// not characters.
std::optional<std::string> opt_text(const Json& body, const char* key, std::size_t max_len) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_string())
    throw HttpError{400, std::string(key) + " has the wrong type.", "BAD_REQUEST"};
  std::string v = body[key].get<std::string>();
  if (v.size() > max_len) throw HttpError{400, std::string(key) + " is too long.", "BAD_REQUEST"};
  return v;
}

// Checks that a Base64 picture is Base64 at all (the content is kept as sent).
void require_base64(const std::optional<std::string>& v, const char* key) {
  // The decoded bytes are thrown away; only the success of the decoding counts. An absent picture
  // passes, so callers that require one check that themselves.
  std::string decoded;
  if (v && !base64_decode(*v, decoded))
    throw HttpError{400, std::string(key) + " is not Base64.", "BAD_REQUEST"};
}

}  // namespace

// Checks the request, compares its revision with the current terms, then stores the acceptance and
// an audit entry in one transaction. Each refusal comes before the transaction opens, so a refused
// request leaves no row behind.
Json ExamService::accept_terms(const HttpRequest& req, const AuthUser& u) {
  Json body = parse_body(req, {"revision_id", "signature", "os", "client_version"});
  // Zero means that the client named no revision; the comparison with the current one is then
  // skipped.
  std::int64_t revision = 0;
  if (body.contains("revision_id") && !body["revision_id"].is_null()) {
    if (!body["revision_id"].is_number_integer())
      throw HttpError{400, "revision_id must be a whole number.", "BAD_REQUEST"};
    revision = body["revision_id"].get<std::int64_t>();
  }
  auto signature = opt_text(body, "signature", 2'000'000);
  auto os = opt_text(body, "os", 64);
  auto version = opt_text(body, "client_version", 32);
  if (!signature || signature->empty())
    throw HttpError{400, "Sign in the box before you accept.", "SIGNATURE_REQUIRED"};
  require_base64(signature, "signature");
  // The row and the audit entry below take the revision from this state, not the number the client
  // sent.
  Json current = terms_state(u.candidate_id);
  std::int64_t current_revision = current["revision_id"].get<std::int64_t>();
  // A client that read revision 3 while 4 is current gets a 409 and has to read again. If either
  // side is 0 there is nothing to compare and the acceptance goes on.
  if (revision != 0 && current_revision != 0 && revision != current_revision)
    throw HttpError{409, "The Terms & Conditions have changed. Read them again, then accept.",
                    "TERMS_CHANGED"};
  // The limit is the number of rows allowed: with a limit of 5, the fifth acceptance finds 4 rows
  // and passes, the sixth finds 5 and is refused.
  if (db_.scalar_int("SELECT COUNT(*) FROM terms_acceptances WHERE candidate_id = ?",
                     {u.candidate_id})
          .value_or(0) >= config_.max_terms_acceptances_per_student)
    throw HttpError{
        429, "Too many acceptances were sent from this account. Contact your exam organiser.",
        "TOO_MANY_RECORDS"};
  Transaction tx(db_, Transaction::Account{u.user_id});
  db_.run(
      "INSERT INTO terms_acceptances (candidate_id, revision_id, signature, os, client_version, "
      "accepted_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {u.candidate_id, current_revision, *signature, os ? DbValue(*os) : DbValue(nullptr),
       version ? DbValue(*version) : DbValue(nullptr), now_iso()});
  audit(u.user_id, "terms_accept", "candidates", std::to_string(u.candidate_id),
        Json{{"revision_id", current_revision}}, req.remote_address);
  tx.commit();
  // Read again after the commit, so that the reply reflects the acceptance just stored.
  return Json{{"terms", terms_state(u.candidate_id)}};
}

// A candidate without a stored reference gets a null reference. With one, the object always has
// all three keys, and a column that was never filled is null.
Json ExamService::identity_reference(const AuthUser& u) {
  Stmt st(db_, "SELECT model, vector, photo FROM identity_references WHERE candidate_id = ?");
  st.bind(1, u.candidate_id);
  if (!st.step()) return Json{{"reference", nullptr}};
  Json ref = Json::object();
  ref["model"] = st.is_null(0) ? Json(nullptr) : Json(st.get_text(0));
  // The vector is stored as JSON text, so it is parsed back and sent as an array rather than as a
  // quoted string.
  ref["vector"] = st.is_null(1) ? Json(nullptr) : parse_stored_json(st.get_text(1));
  ref["photo"] = st.is_null(2) ? Json(nullptr) : Json(st.get_text(2));
  return Json{{"reference", ref}};
}

// Validates the whole report first, then works out the decision, then checks the two storage
// limits, and only then writes. A first LOGIN check can also create the reference that
// identity_reference returns.
Json ExamService::identity_check(const HttpRequest& req, const AuthUser& u) {
  Json body = parse_body(req, {"stage", "exam_id", "id_card_result", "face_result", "id_image",
                               "face_image", "client_version", "details"});
  auto stage = opt_text(body, "stage", 16);
  if (!stage || (*stage != "LOGIN" && *stage != "EXAM"))
    throw HttpError{400, "stage must be LOGIN or EXAM.", "BAD_REQUEST"};
  const std::optional<std::int64_t> exam_id = optional_exam_id(body, u.candidate_id);
  if (*stage == "EXAM" && !exam_id)
    throw HttpError{400, "exam_id is required for an exam check.", "BAD_REQUEST"};
  auto id_result = opt_text(body, "id_card_result", 32);
  auto face_result = opt_text(body, "face_result", 32);
  auto id_image = opt_text(body, "id_image", 3'000'000);
  auto face_image = opt_text(body, "face_image", 3'000'000);
  auto version = opt_text(body, "client_version", 32);
  require_base64(id_image, "id_image");
  require_base64(face_image, "face_image");
  // Missing, null and object are accepted; the first two end up as an empty object, so the code
  // below can look up keys without testing again.
  if (body.contains("details") && !body["details"].is_null() && !body["details"].is_object())
    throw HttpError{400, "details must be an object.", "BAD_REQUEST"};
  Json details = body.value("details", Json::object());
  // value() uses its default only when the key is missing. An explicit null comes through as null
  // and is replaced here.
  if (details.is_null()) details = Json::object();
  // A reference face must be one a face model produces: 128 numbers.
  if (details.contains("face_embedding") && !details["face_embedding"].is_null()) {
    const Json& emb = details["face_embedding"];
    // The order of the tests matters: "v" may be indexed only once it is known to exist, and its
    // elements are looked at only when the length is right. The model name is optional but must be
    // text.
    const bool ok = emb.is_object() && emb.contains("v") && emb["v"].is_array() &&
                    emb["v"].size() == FACE_EMBEDDING_LENGTH &&
                    std::all_of(emb["v"].begin(), emb["v"].end(),
                                [](const Json& x) { return x.is_number(); }) &&
                    (!emb.contains("model") || emb["model"].is_string());
    if (!ok) throw HttpError{400, "face_embedding must hold 128 numbers.", "BAD_REQUEST"};
  }

  // The decision is recorded for a person to review; it is never a verdict.
  bool face_ok = face_result && *face_result == "FACE_MATCH";
  // The client reports its ID codes as read ("ID_MATCH", "ID_PARTIAL_MATCH").
  bool id_ok = !id_result || *id_result == "ID_MATCH" || *id_result == "ID_PARTIAL_MATCH";
  // A missing ID result does not count against the candidate, but a missing face result does:
  // FACE_MATCH alone gives VERIFIED, ID_MATCH alone gives NEEDS_REVIEW.
  std::string decision = face_ok && id_ok ? "VERIFIED" : "NEEDS_REVIEW";

  std::int64_t checks = 0, stored_bytes = 0;
  {
    Stmt st(db_,
            "SELECT COUNT(*), COALESCE(SUM(LENGTH(id_image)), 0) + "
            "COALESCE(SUM(LENGTH(face_image)), 0) FROM identity_checks WHERE candidate_id = ?");
    st.bind(1, u.candidate_id);
    // An aggregate without GROUP BY returns one row even for a candidate with no checks. SUM is
    // NULL in that case, which the COALESCE calls turn into 0.
    st.step();
    checks = st.get_int(0);
    stored_bytes = st.get_int(1);
  }
  if (checks >= config_.max_identity_checks_per_student)
    throw HttpError{429,
                    "Too many identity checks were sent from this account. Ask your invigilator "
                    "for help.",
                    "TOO_MANY_RECORDS"};
  // Sizes are those of the Base64 text, the form in which the pictures are stored, so they add up
  // with the stored lengths. Base64 takes 4 characters for 3 bytes: a 300,000 byte picture counts
  // as 400,000.
  const auto image_bytes = static_cast<std::int64_t>((id_image ? id_image->size() : 0) +
                                                     (face_image ? face_image->size() : 0));
  if (stored_bytes + image_bytes > config_.max_identity_image_bytes_per_student)
    throw HttpError{413,
                    "This account has no room for more identity photos. Ask your invigilator "
                    "for help.",
                    "STORAGE_LIMIT"};
  // The check and a possible new reference are committed together, so a reference cannot be stored
  // without the check it came from.
  Transaction tx(db_, Transaction::Account{u.user_id});
  db_.run(
      "INSERT INTO identity_checks (candidate_id, stage, exam_id, id_card_result, face_result, "
      "decision, details_json, "
      "id_image, face_image, client_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {u.candidate_id, *stage, exam_id ? DbValue(*exam_id) : DbValue(nullptr),
       id_result ? DbValue(*id_result) : DbValue(nullptr),
       face_result ? DbValue(*face_result) : DbValue(nullptr), decision, details.dump(),
       id_image ? DbValue(*id_image) : DbValue(nullptr),
       face_image ? DbValue(*face_image) : DbValue(nullptr),
       version ? DbValue(*version) : DbValue(nullptr)});
  // The account's reference face comes from its sign-in check.
  if (*stage == "LOGIN" &&
      !db_.scalar_int("SELECT 1 FROM identity_references WHERE candidate_id = ?",
                      {u.candidate_id})) {
    // Reached only while the candidate has no reference, so a later sign-in does not replace the
    // first one.
    Json emb = details.value("face_embedding", Json());
    bool has_vec = emb.is_object() && emb.contains("v") && emb["v"].is_array();
    // Either a vector or a photo is enough. With neither, no row is written, and a later LOGIN
    // check can still supply the reference.
    if (has_vec || face_image) {
      db_.run(
          "INSERT INTO identity_references (candidate_id, model, vector, photo) VALUES (?, ?, ?, "
          "?)",
          {u.candidate_id,
           has_vec && emb.contains("model") && emb["model"].is_string()
               ? DbValue(emb["model"].get<std::string>())
               : DbValue(nullptr),
           has_vec ? DbValue(emb["v"].dump()) : DbValue(nullptr),
           face_image ? DbValue(*face_image) : DbValue(nullptr)});
    }
  }
  tx.commit();
  // Logged after the commit, so the line speaks only of checks that were really stored.
  log_info("Identity check stored candidate={} stage={} decision={}", u.candidate_id, *stage,
           decision);
  return Json{{"identity", identity_state(u.candidate_id)}, {"decision", decision}};
}

// Stores a report once per uuid. A client that got no answer can send the same report with the
// same uuid again and receives the same reply without a second row.
Json ExamService::readiness(const HttpRequest& req, const AuthUser& u) {
  // The report's own fields may grow with the client; only its size and the
  // types of the fields the server reads are checked.
  Json body = parse_json_object(req, MAX_READINESS_BODY);
  const std::optional<std::int64_t> exam_id = optional_exam_id(body, u.candidate_id);
  auto uuid = opt_text(body, "uuid", 36);
  auto overall = opt_text(body, "overall_status", 32);
  if (uuid && !looks_like_uuid(*uuid)) throw HttpError{400, "uuid is not valid.", "BAD_REQUEST"};
  // Without a uuid from the client a new one is made and returned. Such a report cannot be
  // recognised when it is sent again.
  std::string id = uuid ? *uuid : new_uuid();
  Transaction tx(db_, Transaction::Account{u.user_id});
  // Looked up before the limit is counted, so a repeat of a stored report still succeeds when the
  // account is full. The first version stays; the body of the repeat is not saved.
  if (auto owner =
          db_.scalar_int("SELECT candidate_id FROM readiness_reports WHERE uuid = ?", {id})) {
    if (*owner != u.candidate_id)
      throw HttpError{409, "This report id is already used.", "CONFLICT"};
    tx.commit();
    return Json{{"ok", true}, {"uuid", id}};
  }
  if (db_.scalar_int("SELECT COUNT(*) FROM readiness_reports WHERE candidate_id = ?",
                     {u.candidate_id})
          .value_or(0) >= config_.max_readiness_reports_per_student)
    throw HttpError{429, "Too many readiness reports were sent from this account.",
                    "TOO_MANY_RECORDS"};
  // The whole body is kept, including fields the server does not know. A report without an overall
  // status is filed as NOT_STARTED.
  db_.run(
      "INSERT INTO readiness_reports (uuid, candidate_id, exam_id, overall_status, report_json) "
      "VALUES (?, ?, ?, ?, ?)",
      {id, u.candidate_id, exam_id ? DbValue(*exam_id) : DbValue(nullptr),
       overall.value_or("NOT_STARTED"), body.dump()});
  tx.commit();
  return Json{{"ok", true}, {"uuid", id}};
}

}  // namespace ovira::server
