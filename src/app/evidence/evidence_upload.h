#pragma once

// Moving evidence files (clips, snapshots, voice clips) from this computer to
// the exam's storage: pre-signed links from the exam server, one streamed PUT
// per file straight to storage, and a confirmation with each file's SHA-256.
// This is io-layer code: making the smaller upload copies belongs to the
// evidence buffer above it and is passed in as callables (UploadCopies).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/api/api_client.h"
#include "app/database/local_store.h"

namespace ovira::evidence {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr int PRESIGN_BATCH = 20;               // files per pre-sign request
inline constexpr double LATE_FILE_WAIT_SECONDS = 4.0;  // wait before looking for late files
inline constexpr int LATE_ROUNDS = 2;                  // extra rounds for late files
inline constexpr double TRICKLE_MIN_AGE_S = 30.0;      // unmodified this long = finished
inline constexpr int OUTBOX_FLUSH_ROUNDS = 80;         // outbox sync rounds before upload
inline constexpr double PUT_TIMEOUT_SECONDS = 180.0;   // per file
inline constexpr std::size_t MAX_SUMMARY_ERRORS = 8;   // error texts kept in a summary
inline constexpr int MAX_EVIDENCE_ROWS = 5000;         // outbox rows looked at

inline constexpr const char* UPLOADED_KEY_PREFIX = "evidence_uploaded:";
inline constexpr const char* CLOUD_KEY_PREFIX = "evidence_cloud:";
inline constexpr const char* REJECTED_KEY_PREFIX = "evidence_rejected:";
inline constexpr const char* PENDING_UPLOAD_JOB_KEY = "pending_evidence_upload";

// One evidence file as built from its outbox row.
struct EvidenceItem {
  std::string idempotency_key;
  std::string uuid;
  fs::path path;  // the captured file
  std::string kind = "clip";
  std::string event_id;
  std::string session_id;
  std::string attempt_uuid;
  std::string filename;  // of the file to send
  std::uint64_t size = 0;
  std::string content_type;
  fs::path send_path;  // the upload copy or the captured file
};

// The evidence buffer's upload-copy functions, given by a higher layer.
struct UploadCopies {
  // (captured file, kind) -> the file to send: a smaller copy or the file itself.
  std::function<fs::path(const fs::path&, const std::string&)> make;
  // (file sent, content type of the captured file) -> content type to send.
  std::function<std::string(const fs::path&, const std::string&)> content_type;
  // (captured file, file sent): deletes the copy; never the captured file.
  std::function<void(const fs::path&, const fs::path&)> cleanup;
};

// No copies: every file is sent as captured.
UploadCopies send_as_captured();

// (text, current, total); total is always 100.
using ProgressFn = std::function<void(const std::string&, int, int)>;
// Polled between files; true asks the run to pause.
using StopFn = std::function<bool()>;

struct UploadOptions {
  ProgressFn progress;
  StopFn stop;
  std::optional<double> late_file_wait;  // none: LATE_FILE_WAIT_SECONDS
  UploadCopies copies = send_as_captured();
  std::function<void(double)> sleep;  // none: the thread sleeps
};

struct UploadSummary {
  int uploaded = 0;
  int failed = 0;
  int skipped = 0;
  std::vector<std::string> errors;
  bool configured = true;
  bool ok = true;
  int outbox_synced = 0;
  bool not_this_student = false;
  bool stopped = false;
  // Attempts the server refused during this run (marked rejected).
  std::vector<std::string> rejected_attempts;
  // A failure meant the server or storage could not be reached: later
  // attempts of the same run would fail the same way.
  bool unreachable = false;

  void add_error(const std::string& text);
  Json to_dict() const;
};

struct OutboxFlush {
  int synced = 0;
  int pending = 0;
  int critical = 0;
};

// Items of one proctoring session, uploaded or not.
std::vector<EvidenceItem> collect_session_evidence(database::LocalStore& store,
                                                   const std::string& session_id);
// Items of the attempt, plus items without an attempt from `session_id`.
std::vector<EvidenceItem> collect_attempt_evidence(database::LocalStore& store,
                                                   const std::string& attempt_uuid,
                                                   const std::string& session_id = "");
bool is_uploaded(database::LocalStore& store, const std::string& uuid);
int pending_upload_count(database::LocalStore& store, const std::string& session_id,
                         const std::string& attempt_uuid = "");

// Content type of a captured file by kind and name.
std::string content_type_for_capture(const std::string& kind, const std::string& filename);

// {"attempt_uuid", "session_id", "pending", "exam_name"} per attempt with files
// waiting; with a candidate id only that candidate's attempts.
std::vector<Json> find_pending_upload_jobs(database::LocalStore& store,
                                           std::optional<long long> candidate_id = std::nullopt);
std::optional<Json> find_pending_upload_job(database::LocalStore& store,
                                            std::optional<long long> candidate_id = std::nullopt);
void save_pending_upload_job(database::LocalStore& store, const std::string& session_id,
                             const std::string& attempt_uuid, const std::string& exam_name);
void clear_pending_upload_job(database::LocalStore& store);

OutboxFlush flush_outbox(database::LocalStore& store, api::ApiClient& api,
                         int rounds = OUTBOX_FLUSH_ROUNDS, const UploadOptions& options = {});

// The result of one PUT to a pre-signed address.
struct PutResult {
  bool ok = false;
  std::string sha256;  // of the bytes sent, when ok
  std::uint64_t bytes = 0;
  std::string reason;  // when not ok
};

// Streams `file` to the entry's "upload_url" with the entry's content type
// (else `fallback_content_type`) and its extra headers; no other header, no
// credentials. Never throws.
PutResult put_evidence_file(const fs::path& file, const Json& upload_entry,
                            const std::string& fallback_content_type);

// Uploads everything of one attempt. Throws api::StudentFacingError when
// answers or status rows could not be synced first (with answer sync
// required), api::ApiError when the sign-in was taken over.
UploadSummary upload_session_evidence(database::LocalStore& store, api::ApiClient& api,
                                      const std::string& session_id,
                                      const std::string& attempt_uuid,
                                      const UploadOptions& options = {},
                                      bool require_answer_sync = true);

// This attempt, then the candidate's earlier attempts with files waiting.
UploadSummary upload_all_pending(database::LocalStore& store, api::ApiClient& api,
                                 const std::string& session_id, const std::string& attempt_uuid,
                                 std::optional<long long> candidate_id,
                                 const UploadOptions& options = {});

// Trickle: the oldest finished file of the attempt; true when the server
// confirmed it. `now` is wall-clock seconds (the current time when none).
bool upload_one_pending(database::LocalStore& store, api::ApiClient& api,
                        const std::string& attempt_uuid, const std::string& session_id,
                        std::optional<double> now = std::nullopt,
                        const UploadCopies& copies = send_as_captured());

}  // namespace ovira::evidence
