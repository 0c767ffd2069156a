// Evidence upload: pre-signed links to the server's own storage route, the
// storage PUT itself, and the confirmation with a SHA-256 check.
#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <memory>
#include <optional>
#include <regex>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "rows.h"
#include "server_log.h"
#include "service.h"

namespace ovira::server {

namespace {

// Hands out signed upload links for evidence files, takes in the uploaded bytes, and marks
// evidence as confirmed once its SHA-256 matches. The steps have to run in that order: presign
// inserts the evidence row, admit_upload looks that row up before storage_put writes the file, and
// complete_evidence reads the file back from disk. The signed text (method, key, expiry, content
// type) ties a link to one file, so presign and admit_upload must build it identically. The
// "uploaded" column is the state they share: once it is 1, no new link is issued and no upload to
// that key is accepted.
struct TypeRule {
  const char* ext;
  const char* content_type;
};
// Lookups run from the top and take the first match. An extension added here must also fit the 1
// to 8 lower-case letters or digits of key_pattern, otherwise presign would sign keys that
// admit_upload answers with 404.
const TypeRule TYPES[] = {{"mp4", "video/mp4"},
                          {"webm", "video/webm"},
                          {"avi", "video/x-msvideo"},
                          {"jpg", "image/jpeg"},
                          {"jpeg", "image/jpeg"},
                          {"png", "image/png"},
                          {"wav", "audio/wav"},
                          {"mp3", "audio/mpeg"},
                          {"ogg", "audio/ogg"},
                          {"m4a", "audio/mp4"},
                          {"bin", "application/octet-stream"}};

// SHA-256 of a stored file as lower-case hex, read in 1 MiB pieces (a large
// clip is never held whole); nothing when it cannot be read. OpenSSL's digest
// uses the processor's SHA instructions where they exist, several times
// faster than QCryptographicHash, and the confirmation reads back every byte
// of the upload it confirms.
std::optional<std::string> stored_file_sha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // The unique_ptr frees the digest context on every one of the early returns below.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> piece(std::size_t{1} << 20);
  for (;;) {
    const qint64 n = file.read(piece.data(), static_cast<qint64>(piece.size()));
    // A negative count is a read error and zero is the end of the file. Treating an error as the
    // end would return the hash of a truncated file instead of nothing.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n)) != 1)
      return std::nullopt;
  }
  // The buffer has room for OpenSSL's largest digest; len receives the real size, 32 bytes for
  // SHA-256, so the hex text has 64 characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The result is always an extension from TYPES, so it can go into a storage key as it is.
// "Clip.MP4" gives "mp4"; "notes.tar.gz" looks at "gz", which is not listed, and gives "bin", as
// does a name without a dot.
std::string extension_of(const std::string& filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return "bin";
  std::string ext = filename.substr(dot + 1);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can be.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& t : TYPES)
    if (ext == t.ext) return ext;
  return "bin";
}

// A listed type asked for by the client wins, even when it differs from the extension: ("png",
// "image/jpeg") stays "image/jpeg". An unlisted one falls back to the extension: ("mp4",
// "text/plain") becomes "video/mp4".
std::string content_type_for(const std::string& ext, const std::string& requested) {
  for (const auto& t : TYPES)
    if (requested == t.content_type) return requested;
  for (const auto& t : TYPES)
    if (ext == t.ext) return t.content_type;
  return "application/octet-stream";
}

// Compiled once, on first use. A matching key has exactly two slashes and one dot, so it names a
// file directly inside its attempt's folder. The fixed lengths before the extension also let
// admit_upload cut both ids out by position.
const std::regex& key_pattern() {
  static const std::regex re(
      "^evidence/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/"
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.[a-z0-9]{1,8}$");
  return re;
}

}  // namespace

// Bad entries in "files" do not fail the request: they land in "refused" with a reason while the
// others get their links. Only a malformed body, a foreign attempt, missing storage or the file
// limit refuse the whole call.
HttpReply ExamService::presign(const HttpRequest& req, const AuthUser& u) {
  Json body = parse_body(req, {"attempt_uuid", "session_id", "files"});
  if (config_.storage_dir.empty())
    throw HttpError{503, "Evidence storage is not configured on this server.",
                    "STORAGE_NOT_CONFIGURED"};
  if (!body.contains("attempt_uuid") || !body["attempt_uuid"].is_string())
    throw HttpError{400, "attempt_uuid is required.", "BAD_REQUEST"};
  if (!body.contains("files") || !body["files"].is_array() || body["files"].size() > 100)
    throw HttpError{400, "files must be a list of at most 100 entries.", "BAD_REQUEST"};
  if (body.contains("session_id") && !body["session_id"].is_null() &&
      !body["session_id"].is_string())
    throw HttpError{400, "session_id has the wrong type.", "BAD_REQUEST"};
  // Another student's attempt answers exactly like an unknown one.
  const AttemptRow a = own_attempt(body["attempt_uuid"].get<std::string>(), u.candidate_id);
  // The key needs the lower-case id. An attempt stored in upper case would otherwise yield a key
  // that key_pattern does not match.
  const std::string attempt_uuid = canonical_uuid(a.uuid);
  Json info = attempt_info(a.id, a.exam_id);
  // attempt_info is null for exams with a single attempt, and those keep their evidence. A retake
  // whose exam does not keep evidence ends here with an empty list, before anything is written.
  if (info.is_object() && !info["keep_evidence"].get<bool>())
    return HttpReply::json(200, Json{{"uploads", Json::array()}, {"not_kept", true}});

  // The session lookup, the count against the limit and the inserts belong together under the
  // account's lock; otherwise two requests of one student could both find no session, or both pass
  // the limit.
  Transaction tx(db_, Transaction::Account{u.user_id});
  auto session = db_.scalar_int("SELECT id FROM proctoring_sessions WHERE attempt_id = ?", {a.id});
  // start_attempt hands out a session id without inserting a row, so the first presign may have to
  // create it. The client's id is kept when it is well formed and unused, else a new one is made.
  if (!session) {
    std::string sid = body.value("session_id", Json()).is_string()
                          ? canonical_uuid(body["session_id"].get<std::string>())
                          : "";
    if (!looks_like_uuid(sid) ||
        db_.scalar_int("SELECT 1 FROM proctoring_sessions WHERE uuid = ?", {sid}))
      sid = new_uuid();
    db_.run("INSERT INTO proctoring_sessions (uuid, attempt_id, started_at) VALUES (?, ?, ?)",
            {sid, a.id, now_iso()});
    session = db_.last_insert_id();
  }
  // New evidence ids count against the attempt's limit of files.
  std::int64_t known =
      db_.scalar_int("SELECT COUNT(*) FROM evidence WHERE session_id = ?", {*session}).value_or(0);
  std::int64_t added = 0;
  for (const auto& f : body["files"]) {
    if (f.is_object() && f.value("uuid", Json()).is_string() &&
        !db_.scalar_int("SELECT 1 FROM evidence WHERE uuid = ?",
                        {canonical_uuid(f["uuid"].get<std::string>())}))
      ++added;
  }
  // With a limit of 2000 and 1990 known files, 10 new ids pass and 11 refuse the whole request.
  // Asking again for links to known ids adds nothing, so it still works when the attempt is full.
  if (added > 0 && known + added > config_.max_evidence_files_per_attempt)
    throw HttpError{429, "This attempt has reached its limit of stored evidence files.",
                    "EVIDENCE_LIMIT"};
  // One expiry is shared by all links of this reply, counted from the server's clock in whole
  // seconds.
  std::int64_t expires = static_cast<std::int64_t>(now()) + config_.upload_link_ttl_seconds;
  Json uploads = Json::array(), refused = Json::array();
  for (const auto& f : body["files"]) {
    if (!f.is_object() || !f.contains("uuid") || !f["uuid"].is_string() ||
        !looks_like_uuid(f["uuid"].get<std::string>())) {
      refused.push_back({{"uuid", f.is_object() ? f.value("uuid", Json()) : Json()},
                         {"reason", "invalid file entry"}});
      continue;
    }
    std::string uuid = canonical_uuid(f["uuid"].get<std::string>());
    std::string filename =
        f.value("filename", Json()).is_string() ? f["filename"].get<std::string>() : "";
    std::string kind = f.value("kind", Json()).is_string() ? f["kind"].get<std::string>() : "clip";
    if (kind.empty()) kind = "clip";
    if (kind != "clip" && kind != "snapshot" && kind != "audio") {
      refused.push_back({{"uuid", uuid}, {"reason", "unknown kind"}});
      continue;
    }
    // An early filter on the size the client declares; a missing size passes. The size that counts
    // is the one admit_upload receives as length.
    if (f.contains("size") && f["size"].is_number() &&
        f["size"].get<double>() > static_cast<double>(config_.max_upload_bytes)) {
      refused.push_back({{"uuid", uuid}, {"reason", "file too large"}});
      continue;
    }
    Stmt existing(db_, "SELECT session_id, uploaded FROM evidence WHERE uuid = ?");
    existing.bind(1, uuid);
    if (existing.step()) {
      // An id that belongs to another session is refused, so a request cannot obtain a link to
      // evidence of a different attempt.
      if (existing.get_int(0) != *session) {
        refused.push_back({{"uuid", uuid}, {"reason", "evidence id already used"}});
        continue;
      }
      // Confirmed evidence is write-once: no new link can replace its file.
      if (existing.get_int(1) != 0) {
        refused.push_back({{"uuid", uuid}, {"reason", "evidence already confirmed"}});
        continue;
      }
    } else {
      std::string event =
          f.value("event_id", Json()).is_string() ? f["event_id"].get<std::string>() : "";
      // The event must belong to the same session. When it is not found, the evidence is stored
      // without an event rather than refused.
      auto event_id = db_.scalar_int(
          "SELECT id FROM proctoring_events WHERE uuid = ? AND session_id = ?", {event, *session});
      // Until confirmation this holds the client's own path, or the file name, cut to 1024 bytes;
      // complete_evidence then replaces it with the storage key.
      std::string path =
          f.value("path", Json()).is_string() ? f["path"].get<std::string>() : filename;
      if (path.size() > 1024) path.resize(1024);
      db_.run(
          "INSERT INTO evidence (uuid, session_id, event_id, kind, path) VALUES (?, ?, ?, ?, ?)",
          {uuid, *session, event_id ? DbValue(*event_id) : DbValue(nullptr), kind, path});
    }
    std::string ext = extension_of(filename);
    std::string ct = content_type_for(ext, f.value("content_type", Json()).is_string()
                                               ? f["content_type"].get<std::string>()
                                               : "");
    std::string key = "evidence/" + attempt_uuid + "/" + uuid + "." + ext;
    // The content type is part of the signature, so the client must send exactly the
    // "content_type" returned below as its header. Any change to this text has to be made in
    // admit_upload too.
    std::string sig = sign("PUT\n" + key + "\n" + std::to_string(expires) + "\n" + ct);
    uploads.push_back({{"uuid", uuid},
                       {"upload_url", link_base(req) + "/storage/" + key +
                                          "?expires=" + std::to_string(expires) + "&sig=" + sig},
                       {"key", key},
                       {"content_type", ct},
                       {"headers", Json::object()}});
  }
  tx.commit();
  Json reply = {{"uploads", uploads}, {"not_kept", false}};
  if (!refused.empty()) reply["refused"] = refused;
  return HttpReply::json(200, reply);
}

// Takes the length as a parameter so that it does not depend on the body being there; storage_put
// passes the real body size. The key's shape and the signature are checked before the database and
// the folder are touched.
void ExamService::admit_upload(const HttpRequest& req, const std::string& key,
                               std::uint64_t length) {
  if (config_.storage_dir.empty())
    throw HttpError{503, "Evidence storage is not configured on this server.",
                    "STORAGE_NOT_CONFIGURED"};
  if (!std::regex_match(key, key_pattern())) throw HttpError{404, "Not found.", "NOT_FOUND"};
  auto e = req.query.find("expires");
  auto s = req.query.find("sig");
  if (e == req.query.end() || s == req.query.end())
    throw HttpError{403, "This upload link is not valid.", "BAD_SIGNATURE"};
  auto ct_it = req.headers.find("content-type");
  std::string ct = ct_it == req.headers.end() ? "" : ct_it->second;
  // The expiry goes in as the text received, so a changed "expires" breaks the signature. The
  // header must match to the letter: "video/mp4; x=1" fails for a link signed with "video/mp4".
  if (!constant_time_equals(sign("PUT\n" + key + "\n" + e->second + "\n" + ct), s->second))
    throw HttpError{403, "This upload link is not valid.", "BAD_SIGNATURE"};
  std::int64_t expires = 0;
  try {
    expires = std::stoll(e->second);
  } catch (const std::exception&) {
    throw HttpError{403, "This upload link is not valid.", "BAD_SIGNATURE"};
  }
  // A link is still good at its exact expiry second: with expires 1900, a clock of 1900.0 passes
  // and 1900.5 does not.
  if (static_cast<double>(expires) < now())
    throw HttpError{403, "This upload link has expired.", "LINK_EXPIRED"};
  if (length > config_.max_upload_bytes)
    throw HttpError{413, "The file is too large.", "TOO_LARGE"};

  // "evidence/<attempt>/<evidence>.<ext>": the evidence must be this
  // attempt's and not yet confirmed (confirmed files are never replaced).
  const std::string attempt_uuid = key.substr(9, 36), evidence_uuid = key.substr(46, 36);
  // "evidence/" has 9 characters and an id 36, so the slash sits at 45 and the second id starts at
  // 46. The join leads from the evidence through its session to the attempt that owns it.
  Stmt st(db_,
          "SELECT e.uploaded, a.uuid FROM evidence e JOIN proctoring_sessions s ON s.id = "
          "e.session_id JOIN exam_attempts a ON a.id = s.attempt_id WHERE e.uuid = ?");
  st.bind(1, evidence_uuid);
  if (!st.step() || canonical_uuid(st.get_text(1)) != attempt_uuid)
    throw HttpError{404, "Not found.", "NOT_FOUND"};
  if (st.get_int(0) != 0)
    throw HttpError{409, "This evidence was already received and cannot be replaced.",
                    "EVIDENCE_CONFIRMED"};

  // The attempt's storage quota, counting what is stored except this file.
  const QDir folder(QDir(QString::fromStdString(config_.storage_dir))
                        .filePath(QString::fromStdString("evidence/" + attempt_uuid)));
  std::uint64_t used = 0;
  const QString own = QFileInfo(QString::fromStdString(key)).fileName();
  // This file's own earlier copy is left out because the new upload replaces it; counting it would
  // refuse a repeated upload near the limit. A folder that does not exist yet lists nothing and
  // counts as 0.
  for (const QFileInfo& f : folder.entryInfoList(QDir::Files))
    if (f.fileName() != own) used += static_cast<std::uint64_t>(f.size());
  if (used + length > config_.max_evidence_bytes_per_attempt)
    throw HttpError{413, "This attempt's evidence storage is full.", "EVIDENCE_QUOTA"};
}

HttpReply ExamService::storage_put(const HttpRequest& req, const std::string& key) {
  // Run with the size of the body actually received, whatever length was declared for it.
  admit_upload(req, key, req.body.size());
  QString full =
      QDir(QString::fromStdString(config_.storage_dir)).filePath(QString::fromStdString(key));
  QDir().mkpath(QFileInfo(full).absolutePath());
  // QSaveFile writes to a temporary file and renames it on commit. A failed or short write skips
  // the commit, so an earlier upload stays whole and complete_evidence finds no half-written file
  // under the key.
  QSaveFile file(full);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(req.body.data(), static_cast<qint64>(req.body.size())) !=
          static_cast<qint64>(req.body.size()) ||
      !file.commit()) {
    log_error("Evidence storage write failed key={}", key);
    throw HttpError{500, "The file could not be stored. Try again.", "STORAGE_ERROR"};
  }
  return HttpReply::json(200, Json{{"ok", true}, {"key", key}, {"size", req.body.size()}});
}

// Each item is judged by itself and reported in "completed" or "failed". A failed item leaves its
// row unconfirmed, so the client can upload and confirm it again.
Json ExamService::complete_evidence(const HttpRequest& req, const AuthUser& u) {
  Json body = parse_body(req, {"attempt_uuid", "items"});
  if (config_.storage_dir.empty())
    throw HttpError{503, "Evidence storage is not configured on this server.",
                    "STORAGE_NOT_CONFIGURED"};
  if (!body.contains("attempt_uuid") || !body["attempt_uuid"].is_string())
    throw HttpError{400, "attempt_uuid is required.", "BAD_REQUEST"};
  if (!body.contains("items") || !body["items"].is_array() || body["items"].size() > 100)
    throw HttpError{400, "items must be a list of at most 100 entries.", "BAD_REQUEST"};
  const AttemptRow a = own_attempt(body["attempt_uuid"].get<std::string>(), u.candidate_id);
  const std::string attempt_uuid = canonical_uuid(a.uuid);
  auto session = db_.scalar_int("SELECT id FROM proctoring_sessions WHERE attempt_id = ?", {a.id});

  Json completed = Json::array(), failed = Json::array();
  Transaction tx(db_, Transaction::Account{u.user_id});
  for (const auto& it : body["items"]) {
    std::string uuid = it.is_object() && it.value("uuid", Json()).is_string()
                           ? canonical_uuid(it["uuid"].get<std::string>())
                           : "";
    std::string key =
        it.is_object() && it.value("key", Json()).is_string() ? it["key"].get<std::string>() : "";
    // Brings the client's hash into the lower case that stored_file_sha256 returns; an upper-case
    // hash would otherwise never match.
    std::string sha = it.is_object() && it.value("sha256", Json()).is_string()
                          ? canonical_uuid(it["sha256"].get<std::string>())
                          : "";
    auto fail = [&](const char* reason) { failed.push_back({{"uuid", uuid}, {"reason", reason}}); };
    // The key must start with this attempt's folder and this item's id (rfind at position 0 is a
    // starts-with test), so one item cannot be confirmed with the file of another.
    if (!looks_like_uuid(uuid) || !std::regex_match(key, key_pattern()) ||
        key.rfind("evidence/" + attempt_uuid + "/" + uuid + ".", 0) != 0) {
      fail("invalid item");
      continue;
    }
    // Set when the row is already confirmed; stays empty for evidence that is known but still
    // open. Without a session no item can be known.
    std::optional<std::string> confirmed_sha;
    bool known = false;
    if (session) {
      Stmt ev(db_, "SELECT uploaded, sha256 FROM evidence WHERE uuid = ? AND session_id = ?");
      ev.bind(1, uuid).bind(2, *session);
      if (ev.step()) {
        known = true;
        if (ev.get_int(0) != 0) confirmed_sha = ev.get_opt_text(1).value_or("");
      }
    }
    if (!known) {
      fail("unknown evidence");
      continue;
    }
    // Confirmed evidence keeps its first hash: the same confirmation again (a
    // lost reply) succeeds, a different one is refused.
    if (confirmed_sha) {
      if (constant_time_equals(*confirmed_sha, sha))
        completed.push_back({{"uuid", uuid}, {"path", key}});
      else
        fail("evidence already confirmed");
      continue;
    }
    // The hash is computed from the bytes on disk, so it also catches a file that was damaged or
    // cut short on its way.
    const std::optional<std::string> actual = stored_file_sha256(
        QDir(QString::fromStdString(config_.storage_dir)).filePath(QString::fromStdString(key)));
    if (!actual) {
      fail("file not uploaded");
      continue;
    }
    if (!constant_time_equals(*actual, sha)) {
      log_warning("Evidence SHA-256 mismatch uuid={}", uuid);
      fail("sha256 mismatch");
      continue;
    }
    // From here on presign and admit_upload refuse this id. The path changes from the client's own
    // to the storage key.
    db_.run("UPDATE evidence SET uploaded = 1, sha256 = ?, path = ? WHERE uuid = ?",
            {*actual, key, uuid});
    completed.push_back({{"uuid", uuid}, {"path", key}});
  }
  tx.commit();
  return Json{{"completed", completed}, {"failed", failed}};
}

}  // namespace ovira::server
