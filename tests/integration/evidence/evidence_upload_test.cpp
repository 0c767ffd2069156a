// Evidence upload against the real examination server over loopback: each
// test starts the server binary with its own storage folder, signs the demo
// student in, starts real attempts, writes evidence files and their outbox
// rows into a real local store, and checks what arrived in storage byte for
// byte. Waits for late files go through an injected sleep, so no test waits
// for wall time.

#include "app/evidence/evidence_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <set>

#include "app/api/errors.h"
#include "app/core/digest.h"
#include "app/core/text.h"
#include "app/security/identifiers.h"
#include "http_support.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

#ifndef OVIRA_UPLOAD_TOOL
#error "OVIRA_UPLOAD_TOOL must name the ovira-upload binary"
#endif

namespace ovira::evidence {
namespace {

using database::LocalStore;
using ovira::server::testing::Backend;
using ovira::server::testing::backend_missing;
using ovira::server::testing::ServerProcess;
using ovira::testing::TempDir;

// It must match the demo account that start_server signs in; the command line test hands the same
// value to the upload tool through its environment.
constexpr const char* PASSWORD = "demo-secret-pw";  // set by ServerProcess
constexpr long long PRACTICE_EXAM = 1;              // three attempts
constexpr long long MOCK_EXAM = 2;                  // once only

// The generator is seeded, so the same size and seed give the same bytes on each run. Files that
// have to differ from each other need different seeds or sizes.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The two ids that name an exam sitting on both sides. Most tests take them from the server's
// reply; a few make them up with new_uuid to stand for a session or attempt the server has never
// seen.
struct Attempt {
  std::string uuid;
  std::string session;
};

// Records every progress report.
struct ProgressLog {
  // Holds the text and the first number of each report in order of arrival; the second number is
  // dropped.
  std::vector<std::tuple<std::string, int>> lines;
  // The returned function keeps a pointer to this log, so the log must outlive the upload options
  // that carry it.
  ProgressFn fn() {
    return [this](const std::string& t, int c, int) { lines.emplace_back(t, c); };
  }
  // rfind with position 0 matches only at the start of a text, so "Uploading data file" does not
  // count lines that begin with "Earlier exam: ".
  int count_prefix(const std::string& prefix) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return std::get<0>(l).rfind(prefix, 0) == 0;
    }));
  }
};

// Each case against a server on SQLite and on MariaDB.
class EvidenceUploadTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A derived fixture replaces this to start the server with other flags, so exactly one server is
  // started per test.
  void SetUp() override { start_server({}); }

  // Must run before anything that uses client_ or candidate_id_, which are empty or zero until the
  // sign-in here has succeeded.
  void start_server(std::vector<std::string> extra) {
    // GTEST_SKIP returns from this function only, but SetUp does nothing afterwards and GoogleTest
    // does not run the body of a skipped test, so the null client_ is never used.
    if (const std::string missing = backend_missing(GetParam()); !missing.empty())
      GTEST_SKIP() << missing;
    // The server gets a subfolder of its own, so its storage cannot mix with the captured files
    // and the local store that lie in the same temporary folder.
    fs::create_directories(dir_.path() / "server");
    server_ =
        std::make_unique<ServerProcess>(dir_.path() / "server", std::move(extra), true, GetParam());
    client_ = std::make_unique<api::ApiClient>(server_->url(), "", 20.0);
    // The id in the reply is kept because the attempts saved in the local store carry it, and
    // upload_all_pending is given it to pick out this student's attempts.
    const Json me = client_->login("demo", PASSWORD);
    candidate_id_ = me["candidate"]["id"].get<long long>();
  }

  fs::path storage() const { return dir_.path() / "server" / "storage"; }

  // A real attempt on the server, known to the local store, with its
  // proctoring session queued for the outbox sync.
  Attempt start_attempt(long long exam_id) {
    // Both ids come from the server's reply, so a later pre-sign request names an attempt the
    // server really holds.
    const Json reply = client_->start_attempt({{"exam_id", exam_id}});
    Attempt a{reply["attempt_uuid"].get<std::string>(), reply["session_uuid"].get<std::string>()};
    store_.save_attempt({{"uuid", a.uuid},
                         {"exam_id", exam_id},
                         {"candidate_id", candidate_id_},
                         {"status", "in_progress"}});
    // Only queued here, not sent. The row reaches the server when the outbox is flushed, either at
    // the start of an upload or by a direct call to flush_outbox.
    store_.enqueue(database::ENTITY_PROCTORING_SESSION, a.session,
                   {{"uuid", a.session}, {"attempt_uuid", a.uuid}});
    return a;
  }

  void submit(const Attempt& a) {
    // The attempt is closed on the server first and then in the local store, so both sides agree
    // that it is over before a test starts a retake.
    client_->submit_attempt(a.uuid, {{"status", "submitted"}});
    store_.close_attempt(a.uuid, "submitted");
  }

  // An evidence file and its outbox row; returns the evidence uuid.
  std::string add_file(const Attempt& a, const std::string& name, std::size_t size,
                       const std::string& kind = "clip", unsigned seed = 1) {
    // The row below holds the full path but no size, so a test may resize or delete the file
    // afterwards and the upload meets the file as it then is.
    const fs::path path = files_ / name;
    fs::create_directories(files_);
    ovira::testing::write_text(path, random_bytes(size, seed));
    const std::string uuid = security::new_uuid();
    // The outbox key is "evidence:" plus the uuid. Tests build the same key for mark_synced when a
    // row must not be sent to the server.
    store_.enqueue(database::ENTITY_EVIDENCE, "evidence:" + uuid,
                   {{"uuid", uuid},
                    {"path", path.string()},
                    {"kind", kind},
                    {"event_id", ""},
                    {"session_id", a.session},
                    {"attempt_uuid", a.uuid}});
    return uuid;
  }

  // The extension is that of the file as sent, not as captured: a clip sent through
  // RecordingCopies is found under "mp4", one sent unchanged under "avi".
  fs::path stored(const Attempt& a, const std::string& uuid, const std::string& ext) const {
    return storage() / "evidence" / a.uuid / (uuid + "." + ext);
  }

  UploadOptions options(ProgressLog* log = nullptr) {
    UploadOptions o;
    if (log) o.progress = log->fn();
    // Replaces real waiting with a note of the requested seconds. Tests read sleeps_ to see
    // whether, and how often, the upload wanted to wait.
    o.sleep = [this](double s) { sleeps_.push_back(s); };
    return o;
  }

  // Opens its own connection to the running server's database, to change settings for which these
  // tests use no client call.
  void set_server_sql(const std::string& sql) {
    ovira::server::Db db(server_->db_url());
    db.exec(sql);
  }

  // Declared first because files_ and store_ are built from its path. Members are destroyed in
  // reverse order, so the client, the server and the store are gone before the folder object is.
  TempDir dir_;
  fs::path files_ = dir_.path() / "evidence";
  // The command line test opens this same database from another process, so the file name and key
  // here must match the arguments and environment it passes.
  LocalStore store_{dir_.path() / "local.db", std::string("local-key")};
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<api::ApiClient> client_;
  long long candidate_id_ = 0;
  std::vector<double> sleeps_;
};

// Upload copies as the evidence buffer makes them: a smaller ".upload.mp4"
// beside each clip; the calls are recorded to see the batches.
struct RecordingCopies {
  std::vector<std::string> calls;  // "copy" per file, in order
  std::vector<fs::path> cleaned;
  // The three functions keep a pointer to this object, so it must outlive the options they are put
  // into.
  UploadCopies copies() {
    UploadCopies c;
    c.make = [this](const fs::path& src, const std::string& kind) {
      calls.push_back("copy");
      // Snapshots and audio are sent as captured, so source and sent path are the same; cleanup
      // relies on that to tell a copy from an original.
      if (kind != "clip") return src;
      // "f0.avi" becomes "f0.upload.mp4" in the same folder. The new extension is also what makes
      // content_type below answer "video/mp4".
      fs::path copy = src.parent_path() / (src.stem().string() + ".upload.mp4");
      const std::string bytes = ovira::testing::read_text(src);
      // Half the bytes, rounded down, so a test can tell from the stored content whether the copy
      // or the original was sent.
      ovira::testing::write_text(copy, bytes.substr(0, bytes.size() / 2));
      return copy;
    };
    c.content_type = [](const fs::path& sent, const std::string& fallback) {
      return sent.extension() == ".mp4" ? std::string("video/mp4") : fallback;
    };
    c.cleanup = [this](const fs::path& src, const fs::path& sent) {
      cleaned.push_back(sent);
      // Only a real copy is removed. Without the comparison, a snapshot or audio file would be
      // deleted as soon as it was sent.
      if (src != sent) fs::remove(sent);
    };
    return c;
  }
};

// The copy and send steps are written to one sequence, whose run lengths show the batches. The
// later runs reuse the same store and server to check what happens to files that are already
// there.
TEST_P(EvidenceUploadTest, FortyFiveFilesGoInBatchesOfTwentyAndArriveByteForByte) {
  const Attempt a = start_attempt(MOCK_EXAM);
  struct File {
    std::string uuid, name, kind, ext;
  };
  std::vector<File> files;
  for (int i = 0; i < 45; ++i) {
    // The kinds rotate, giving 15 clips, 15 snapshots and 15 audio files, so each batch of 20
    // mixes files with and without a separate upload copy.
    const char* kind = i % 3 == 0 ? "clip" : i % 3 == 1 ? "snapshot" : "audio";
    const char* ext = i % 3 == 0 ? "avi" : i % 3 == 1 ? "jpg" : "wav";
    const std::string name = "f" + std::to_string(i) + "." + ext;
    // One clip is large enough to need many reads of the stream.
    const std::size_t size = i == 0 ? 3u << 20 : 2000u + static_cast<std::size_t>(i) * 977u;
    // The index is also the seed, so no two files share content and a swapped pair would be
    // noticed. The sizes run from 3 MiB for file 0, then from 2977 bytes for file 1 up to 44988
    // for file 44.
    files.push_back({add_file(a, name, size, kind, static_cast<unsigned>(i)), name, kind,
                     i % 3 == 0 ? "mp4" : ext});
  }
  RecordingCopies rec;
  ProgressLog log;
  UploadOptions o = options(&log);
  o.copies = rec.copies();
  // Interleave the copy calls with the file progress to see the batches.
  std::vector<std::string> sequence;
  // Replaces the function that options() installed, so it has to pass each report on to the log,
  // which is checked further down.
  o.progress = [&](const std::string& t, int c, int total) {
    log.fn()(t, c, total);
    if (t.rfind("Uploading data file", 0) == 0) sequence.push_back("send");
  };
  // The earlier function is copied out before it is replaced. Calling o.copies.make from inside
  // the new function would make it call itself without end.
  auto make = o.copies.make;
  o.copies.make = [&](const fs::path& p, const std::string& k) {
    sequence.push_back("copy");
    return make(p, k);
  };

  const UploadSummary s = upload_session_evidence(store_, *client_, a.session, a.uuid, o);

  EXPECT_TRUE(s.ok) << ::testing::PrintToString(s.errors);
  EXPECT_EQ(s.uploaded, 45);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.skipped, 0);
  EXPECT_TRUE(s.configured);
  // A lower bound, because the outbox may hold other rows besides these 46.
  EXPECT_GE(s.outbox_synced, 46);  // the session row and the 45 evidence rows
  // copy x20, send x20, copy x20, send x20, copy x5, send x5
  std::vector<int> runs;
  // Turns the sequence into lengths of equal neighbours: i marks the start of a run and j the
  // first entry that differs. Twenty copies followed by twenty sends give 20, 20.
  for (std::size_t i = 0; i < sequence.size();) {
    std::size_t j = i;
    while (j < sequence.size() && sequence[j] == sequence[i]) ++j;
    runs.push_back(static_cast<int>(j - i));
    i = j;
  }
  EXPECT_EQ(runs, (std::vector<int>{20, 20, 20, 20, 5, 5}));
  // Searches from the end, since "Data upload finished" and possibly other reports come after the
  // last file's line.
  const auto last_file = std::find_if(log.lines.rbegin(), log.lines.rend(), [](const auto& l) {
    return std::get<0>(l).rfind("Uploading", 0) == 0;
  });
  ASSERT_NE(last_file, log.lines.rend());
  EXPECT_EQ(std::get<0>(*last_file), "Uploading data file 45 of 45…");
  // The last file is reported at 95, and 100 is kept for the closing line, so the display does not
  // show completion while work remains.
  EXPECT_EQ(std::get<1>(*last_file), 95);
  EXPECT_EQ(log.lines.back(), std::make_tuple(std::string("Data upload finished"), 100));

  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const fs::path captured = files_ / f.name;
    ASSERT_TRUE(fs::exists(captured)) << "a captured file is never deleted";
    std::string expected = ovira::testing::read_text(captured);
    // The stored clip must equal the first half of the captured file, which is what
    // RecordingCopies wrote into the copy.
    if (f.kind == "clip") expected = expected.substr(0, expected.size() / 2);  // the copy
    const fs::path at = stored(a, f.uuid, f.ext);
    ASSERT_TRUE(fs::exists(at));
    EXPECT_EQ(ovira::testing::read_text(at), expected);
    EXPECT_TRUE(is_uploaded(store_, f.uuid));
    // The store remembers where each file lies in storage, as a key relative to the storage folder
    // with the same layout that stored() builds.
    EXPECT_EQ(store_.get_kv(CLOUD_KEY_PREFIX + f.uuid).value_or(""),
              "evidence/" + a.uuid + "/" + f.uuid + "." + f.ext);
    EXPECT_FALSE(fs::exists(files_ / (fs::path(f.name).stem().string() + ".upload.mp4")));
  }
  EXPECT_EQ(pending_upload_count(store_, a.session, a.uuid), 0);

  // A confirmation whose reply never arrived: the server holds the file
  // confirmed and write-once, so the next run marks it without sending.
  const std::string lost = files[1].uuid;
  const std::string before = ovira::testing::read_text(stored(a, lost, files[1].ext));
  // An empty value makes the file count as not uploaded again, while the server still holds it
  // confirmed. Index 1 is a snapshot, so its stored extension does not depend on the copies, which
  // this run does not use.
  store_.set_kv(UPLOADED_KEY_PREFIX + lost, "");
  ProgressLog relog;
  const UploadSummary s_lost =
      upload_session_evidence(store_, *client_, a.session, a.uuid, options(&relog));
  EXPECT_TRUE(s_lost.ok) << ::testing::PrintToString(s_lost.errors);
  // The file counts as uploaded in this run although its bytes were already there; the other 44
  // still carry their mark and are skipped.
  EXPECT_EQ(s_lost.uploaded, 1);
  EXPECT_EQ(s_lost.skipped, 44);
  EXPECT_TRUE(is_uploaded(store_, lost));
  // The stored bytes are unchanged, so the recovery only repaired the local mark.
  EXPECT_EQ(ovira::testing::read_text(stored(a, lost, files[1].ext)), before);

  // A second run sends nothing and counts every file as done before.
  ProgressLog again;
  const UploadSummary s2 =
      upload_session_evidence(store_, *client_, a.session, a.uuid, options(&again));
  EXPECT_TRUE(s2.ok);
  EXPECT_EQ(s2.uploaded, 0);
  EXPECT_EQ(s2.skipped, 45);
  EXPECT_EQ(again.count_prefix("Uploading data file"), 0);
}

TEST_P(EvidenceUploadTest, LateFileIsPickedUpAfterTheWaitAndFailuresSkipTheWait) {
  const Attempt a = start_attempt(MOCK_EXAM);
  add_file(a, "early.avi", 4000);
  std::string late;
  UploadOptions o = options();
  // The wait is the moment at which the late file appears. The check on an empty id adds it once
  // only; a new file at every wait would keep the upload going.
  o.sleep = [&](double s) {
    sleeps_.push_back(s);
    // A clip that finished writing just after the exam ended.
    if (late.empty()) late = add_file(a, "late.avi", 5000, "clip", 9);
  };
  const UploadSummary s = upload_session_evidence(store_, *client_, a.session, a.uuid, o);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.uploaded, 2);
  // Two waits: the first brings the late file, which is then sent, and the second brings nothing
  // new, which ends the run.
  EXPECT_EQ(sleeps_, (std::vector<double>{LATE_FILE_WAIT_SECONDS, LATE_FILE_WAIT_SECONDS}));
  EXPECT_EQ(ovira::testing::read_text(stored(a, late, "avi")),
            ovira::testing::read_text(files_ / "late.avi"));
}

TEST_P(EvidenceUploadTest, FilesOfTwoSessionsArePreSignedPerSession) {
  // A sign-in after a lockout starts a new session of the same attempt.
  const Attempt a = start_attempt(MOCK_EXAM);
  // Same attempt but a session id the server was never told about. Its evidence rows are therefore
  // marked as synced below, so that the outbox flush does not send them.
  const Attempt later{a.uuid, security::new_uuid()};
  // The sessions alternate on purpose. Order of creation would give s1a, s2a, s1b, s2b, so the
  // grouped order expected at the end can only come from sorting by session.
  const std::vector<std::pair<Attempt, std::string>> files = {
      {a, "s1a.jpg"}, {later, "s2a.jpg"}, {a, "s1b.jpg"}, {later, "s2b.jpg"}};
  for (const auto& [att, name] : files) {
    const std::string id = add_file(att, name, 1500, "snapshot", 4);
    if (att.session == later.session) store_.mark_synced("evidence:" + id);
  }
  std::vector<std::string> order;
  UploadOptions o = options();
  // Called once per file just before its batch is sent, so it reveals the processing order;
  // returning the path unchanged means no copy is made.
  o.copies.make = [&](const fs::path& p, const std::string&) {
    order.push_back(p.filename().string());
    return p;
  };
  // Only the first session is named, yet all four files go up, because the files are gathered by
  // attempt.
  const UploadSummary s = upload_session_evidence(store_, *client_, a.session, a.uuid, o);
  EXPECT_TRUE(s.ok) << ::testing::PrintToString(s.errors);
  EXPECT_EQ(s.uploaded, 4);
  EXPECT_EQ(order, (std::vector<std::string>{"s1a.jpg", "s1b.jpg", "s2a.jpg", "s2b.jpg"}));
}

TEST_P(EvidenceUploadTest, PausedRunIsResumedByASecondRunThatSendsOnlyTheRest) {
  const Attempt a = start_attempt(MOCK_EXAM);
  std::vector<std::string> uuids;
  for (int i = 0; i < 10; ++i)
    uuids.push_back(add_file(a, "c" + std::to_string(i) + ".avi", 3000 + i, "clip", i + 1u));
  ProgressLog log;
  UploadOptions o = options(&log);
  // The condition turns true as soon as the third file is announced. That file is still completed,
  // so the run ends with 3 uploaded and 7 pending, not with a half-sent file.
  o.stop = [&] { return log.count_prefix("Uploading data file 3 of 10") > 0; };
  const UploadSummary s = upload_session_evidence(store_, *client_, a.session, a.uuid, o);
  EXPECT_TRUE(s.stopped);
  // A paused run is not ok even though nothing failed, so callers must look at stopped to tell a
  // pause from an error.
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.uploaded, 3);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(log.count_prefix("Uploading data file"), 3);
  EXPECT_EQ(pending_upload_count(store_, a.session, a.uuid), 7);

  ProgressLog second;
  const UploadSummary s2 =
      upload_session_evidence(store_, *client_, a.session, a.uuid, options(&second));
  EXPECT_TRUE(s2.ok);
  EXPECT_EQ(s2.uploaded, 7);
  EXPECT_EQ(s2.skipped, 3);
  EXPECT_EQ(second.count_prefix("Uploading data file"), 7);
  // The numbering covers only what is left: ten files less three done gives "7 of 7" for the last
  // one.
  EXPECT_EQ(second.count_prefix("Uploading data file 7 of 7"), 1);
  for (std::size_t i = 0; i < uuids.size(); ++i)
    EXPECT_EQ(ovira::testing::read_text(stored(a, uuids[i], "avi")),
              ovira::testing::read_text(files_ / ("c" + std::to_string(i) + ".avi")));
}

TEST_P(EvidenceUploadTest, CommandLineToolStopsAfterNFilesAndResumes) {
  const Attempt a = start_attempt(MOCK_EXAM);
  for (int i = 0; i < 5; ++i) add_file(a, "t" + std::to_string(i) + ".jpg", 2500, "snapshot", i);
  // The late wait is set to 0 because the injected sleep cannot reach into another process, and
  // the default would really wait.
  const std::vector<std::string> args = {"--server",    server_->url(),
                                         "--user",      "demo",
                                         "--store",     (dir_.path() / "local.db").string(),
                                         "--late-wait", "0"};
  // The password and the store key travel through the environment; the key must be the one store_
  // was opened with, or the tool could not read the rows written here.
  const std::map<std::string, std::string> env = {{"OVIRA_PASSWORD", PASSWORD},
                                                  {"LOCAL_STORE_KEY", "local-key"},
                                                  {"LOG_DIR", (dir_.path() / "logs").string()}};
  // The summary is the last line on standard output. The empty case returns a null value, because
  // back() on an empty list is undefined.
  const auto last_json = [](const std::string& out) {
    const auto lines = core::split_lines(out);
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? Json() : Json::parse(lines.back());
  };

  auto first_args = args;
  // Added to a copy, so the plain arguments remain for the second run, which has to go through to
  // the end.
  first_args.insert(first_args.end(), {"--stop-after", "2"});
  const auto first = ovira::testing::run_process(OVIRA_UPLOAD_TOOL, first_args, env, 120.0);
  // The exit status tells the outcomes apart: 1 for a run that stopped early, 0 for a complete one
  // and 2 when the tool refuses to start.
  EXPECT_EQ(first.exit_status, 1) << first.err;
  const Json s1 = last_json(first.out)["summary"];
  EXPECT_EQ(s1["uploaded"], 2);
  EXPECT_EQ(s1["stopped"], true);
  // Every line on standard output is JSON; progress lines carry the texts.
  for (const auto& line : core::split_lines(first.out)) {
    // With exceptions switched off, a bad line comes back as a discarded value, so the failure can
    // name the line and the loop goes on.
    const Json j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
  }
  EXPECT_NE(first.out.find("\"progress\":\"Uploading data file 2 of 5…\""), std::string::npos);

  const auto second = ovira::testing::run_process(OVIRA_UPLOAD_TOOL, args, env, 120.0);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  const Json s2 = last_json(second.out)["summary"];
  EXPECT_EQ(s2["uploaded"], 3);
  EXPECT_EQ(s2["skipped"], 2);
  EXPECT_EQ(s2["ok"], true);
  // Read through the test's own store object, which shows that the marks written by the other
  // process are visible here.
  EXPECT_EQ(pending_upload_count(store_, a.session, a.uuid), 0);

  // The password is never taken from the command line.
  auto bad = args;
  bad.insert(bad.end(), {"--password", PASSWORD});
  const auto refused = ovira::testing::run_process(OVIRA_UPLOAD_TOOL, bad, env, 60.0);
  EXPECT_EQ(refused.exit_status, 2);
  // An empty password counts as a missing one, and the error text has to name the variable the
  // user must set.
  const auto no_password = ovira::testing::run_process(
      OVIRA_UPLOAD_TOOL, args, {{"LOCAL_STORE_KEY", "local-key"}, {"OVIRA_PASSWORD", ""}}, 60.0);
  EXPECT_EQ(no_password.exit_status, 2);
  EXPECT_NE(no_password.err.find("OVIRA_PASSWORD"), std::string::npos);
}

TEST_P(EvidenceUploadTest, UnknownAttemptIsRejectedAndNoLongerOffered) {
  const Attempt unknown{security::new_uuid(), security::new_uuid()};
  // The local store knows the attempt but the server does not, as both ids were made up here.
  store_.save_attempt(
      {{"uuid", unknown.uuid}, {"exam_id", MOCK_EXAM}, {"candidate_id", candidate_id_}});
  const std::string file = add_file(unknown, "u.avi", 1000);
  store_.mark_synced("evidence:" + file);  // its session never reaches the server
  ASSERT_EQ(find_pending_upload_jobs(store_).size(), 1u);
  const UploadSummary s =
      upload_session_evidence(store_, *client_, unknown.session, unknown.uuid, options(), false);
  // A rejected attempt is not an error: the run is ok, and not_this_student carries the reason.
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.not_this_student);
  EXPECT_EQ(s.rejected_attempts, std::vector<std::string>{unknown.uuid});
  // This lasting mark is what keeps the attempt out of later searches for pending jobs. The
  // captured file itself stays on disk.
  EXPECT_EQ(store_.get_kv(REJECTED_KEY_PREFIX + unknown.uuid).value_or(""), "1");
  EXPECT_TRUE(find_pending_upload_jobs(store_).empty());
  EXPECT_TRUE(fs::exists(files_ / "u.avi"));
}

TEST_P(EvidenceUploadTest, RefusedEntriesOfOneAttemptDoNotStopTheOtherAttempts) {
  // Earlier attempts on this computer: B (practice, first try), C (its
  // retake) and U (unknown to the server); the one finished now: X.
  const Attempt b = start_attempt(PRACTICE_EXAM);
  const std::string b_ok = add_file(b, "b1.jpg", 2100, "snapshot", 2);
  // Larger than the server takes (a sparse file: no disk space used): the
  // server refuses this one entry at pre-signing.
  const std::string b_big = add_file(b, "b2.avi", 10, "clip", 3);
  // Grows the 10-byte file to 300 MiB, which is 314572800 bytes. The size is not in the outbox
  // row, so the server is told the new one.
  fs::resize_file(files_ / "b2.avi", 300ull << 20);
  // The first practice attempt is closed before its retake is started.
  submit(b);
  const Attempt c = start_attempt(PRACTICE_EXAM);
  const std::string c_ok = add_file(c, "c1.wav", 3100, "audio", 4);
  submit(c);
  const Attempt u{security::new_uuid(), security::new_uuid()};
  store_.save_attempt({{"uuid", u.uuid}, {"exam_id", MOCK_EXAM}, {"candidate_id", candidate_id_}});
  const std::string u_file = add_file(u, "u.avi", 800);
  store_.mark_synced("evidence:" + u_file);  // its session never reaches the server
  const Attempt x = start_attempt(MOCK_EXAM);
  const std::string x_ok = add_file(x, "x1.avi", 4100, "clip", 5);

  ProgressLog log;
  const UploadSummary s =
      upload_all_pending(store_, *client_, x.session, x.uuid, candidate_id_, options(&log));
  EXPECT_FALSE(s.ok);
  EXPECT_FALSE(s.stopped);
  // Only the oversized file fails. Its neighbour b1.jpg is still sent, so a refused entry does not
  // take down the rest of its attempt.
  EXPECT_EQ(s.failed, 1);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], "No upload URL for " + b_big + " (file too large)");
  // The counts are summed over the attempts: one file each from X, B and C.
  EXPECT_EQ(s.uploaded, 3);
  for (const auto& id : {x_ok, b_ok, c_ok}) EXPECT_TRUE(is_uploaded(store_, id)) << id;
  EXPECT_FALSE(is_uploaded(store_, b_big));
  EXPECT_EQ(s.rejected_attempts, std::vector<std::string>{u.uuid});
  // Files of attempts other than the current one are announced with this prefix.
  EXPECT_GT(log.count_prefix("Earlier exam: Uploading data file"), 0);
  EXPECT_EQ(ovira::testing::read_text(stored(c, c_ok, "wav")),
            ovira::testing::read_text(files_ / "c1.wav"));
  // B stays waiting for its refused file; U is no longer offered.
  const auto jobs = find_pending_upload_jobs(store_, candidate_id_);
  // X and C are complete and U is rejected, which leaves B alone because b2.avi still has no
  // uploaded mark.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["attempt_uuid"], b.uuid);
}

TEST_P(EvidenceUploadTest, RetakeWhoseExamKeepsNoEvidenceDropsTheFiles) {
  const Attempt first = start_attempt(PRACTICE_EXAM);
  submit(first);
  // Exam 1 is PRACTICE_EXAM. The option is changed after the first attempt is submitted and before
  // the retake starts, so only the retake is subject to it.
  set_server_sql("UPDATE exam_options SET keep_evidence_on_retake = 0 WHERE exam_id = 1");
  const Attempt retake = start_attempt(PRACTICE_EXAM);
  const std::string id = add_file(retake, "r.avi", 2000);
  const UploadSummary s =
      upload_session_evidence(store_, *client_, retake.session, retake.uuid, options());
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.uploaded, 0);  // nothing was sent
  // The file is marked as done without being sent, and its local copy is deleted. Without the mark
  // the attempt would be offered again on each search.
  EXPECT_TRUE(is_uploaded(store_, id));
  EXPECT_FALSE(fs::exists(files_ / "r.avi"));
  EXPECT_FALSE(fs::exists(storage() / "evidence" / retake.uuid));
  EXPECT_TRUE(find_pending_upload_jobs(store_).empty());
}

TEST_P(EvidenceUploadTest, FilesMissingOnDiskAreLeftOutOrFailWithoutStoppingTheRest) {
  const Attempt a = start_attempt(MOCK_EXAM);
  const std::string gone = add_file(a, "gone.avi", 1000);
  fs::remove(files_ / "gone.avi");
  const std::string vanishes = add_file(a, "vanishes.jpg", 1200, "snapshot", 2);
  const std::string kept = add_file(a, "kept.jpg", 1300, "snapshot", 3);
  // Two of the three rows: collection checks the disk and leaves out gone.avi, so that file is
  // later neither sent nor counted as failed.
  EXPECT_EQ(collect_attempt_evidence(store_, a.uuid).size(), 2u);
  UploadOptions o = options();
  // The file disappears between collection and sending.
  o.copies = send_as_captured();
  // The copy step runs after collection and before the PUT, so deleting the file here hits the
  // upload with a path it has already accepted.
  o.copies.make = [&](const fs::path& p, const std::string&) {
    if (p.filename() == "vanishes.jpg") fs::remove(p);
    return p;
  };
  const UploadSummary s = upload_session_evidence(store_, *client_, a.session, a.uuid, o);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.uploaded, 1);
  EXPECT_EQ(s.failed, 1);
  ASSERT_EQ(s.errors.size(), 1u);
  // Only the start is compared, because what follows describes the I/O error and may vary between
  // systems.
  EXPECT_EQ(s.errors[0].rfind("vanishes.jpg: S3 upload I/O error: ", 0), 0u) << s.errors[0];
  EXPECT_TRUE(sleeps_.empty()) << "a run with a failure does not wait for late files";
  EXPECT_TRUE(is_uploaded(store_, kept));
  EXPECT_FALSE(is_uploaded(store_, vanishes));
  EXPECT_FALSE(is_uploaded(store_, gone));
}

TEST_P(EvidenceUploadTest, FileTheServerCannotConfirmCountsAsFailedAndIsSentAgain) {
  const Attempt a = start_attempt(MOCK_EXAM);
  const std::string spoiled = add_file(a, "spoiled.avi", 5000, "clip", 1);
  const std::string fine = add_file(a, "fine.avi", 6000, "clip", 2);
  RecordingCopies rec;
  UploadOptions o = options();
  o.copies = rec.copies();
  // Right after its PUT, the stored file is changed behind the client's
  // back: the SHA-256 check of the confirmation refuses it.
  o.copies.cleanup = [&, clean = o.copies.cleanup](const fs::path& src, const fs::path& sent) {
    // The original cleanup was copied into the capture before being replaced. It runs first to
    // remove the upload copy; the stored file is altered after that.
    clean(src, sent);
    // Cleanup is called between a file's PUT and its confirmation, which is the only window in
    // which this change can trip the digest check.
    if (src.filename() == "spoiled.avi")
      ovira::testing::write_text(stored(a, spoiled, "mp4"), "not what was sent");
  };
  const UploadSummary s = upload_session_evidence(store_, *client_, a.session, a.uuid, o);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.uploaded, 1);
  EXPECT_EQ(s.failed, 1);
  ASSERT_EQ(s.errors.size(), 1u);
  // The PUT itself succeeded, so the error names the confirmation. Being sent is not enough for a
  // file to be marked as uploaded.
  EXPECT_EQ(s.errors[0], "spoiled.avi: confirmation failed: sha256 mismatch");
  EXPECT_TRUE(is_uploaded(store_, fine));
  EXPECT_FALSE(is_uploaded(store_, spoiled));

  // Fresh options without the altered cleanup, so this time the stored file is left alone.
  UploadOptions retry = options();
  retry.copies = rec.copies();
  const UploadSummary again = upload_session_evidence(store_, *client_, a.session, a.uuid, retry);
  EXPECT_TRUE(again.ok) << ::testing::PrintToString(again.errors);
  EXPECT_EQ(again.uploaded, 1);
  EXPECT_EQ(again.skipped, 1);
  const std::string original = ovira::testing::read_text(files_ / "spoiled.avi");
  // The spoiled content has been replaced: a file that was never confirmed can be written again,
  // unlike a confirmed one.
  EXPECT_EQ(ovira::testing::read_text(stored(a, spoiled, "mp4")),
            original.substr(0, original.size() / 2));
}

// The server reads a stored file back in 1 MiB pieces to check its SHA-256:
// files at and across a piece boundary are confirmed, and a byte changed in
// a later piece (same size) is still caught. The upload copies are the first
// half of each file.
TEST_P(EvidenceUploadTest, FilesLargerThanTheServersReadPieceAreCheckedWhole) {
  const Attempt a = start_attempt(MOCK_EXAM);
  const std::size_t MIB = std::size_t{1} << 20;
  // Half of each size is sent: 1 MiB exactly for this one, 2.5 MiB plus 7 bytes for the next and 2
  // MiB plus 3 bytes for the last.
  const std::string exact = add_file(a, "exact.avi", 2 * MIB, "clip", 3);
  const std::string longer = add_file(a, "longer.avi", 5 * MIB + 14, "clip", 4);
  const std::string changed = add_file(a, "changed.avi", 4 * MIB + 6, "clip", 5);
  RecordingCopies rec;
  UploadOptions o = options();
  o.copies = rec.copies();
  o.copies.cleanup = [&, clean = o.copies.cleanup](const fs::path& src, const fs::path& sent) {
    clean(src, sent);
    if (src.filename() != "changed.avi") return;
    std::string bytes = ovira::testing::read_text(stored(a, changed, "mp4"));
    // Confirms that the halved copy is what was stored, and that the offset used next lies inside
    // it. A failed ASSERT leaves only this function, not the whole test.
    ASSERT_EQ(bytes.size(), 2 * MIB + 3);
    // Offset 1.5 MiB lies in the second piece. XOR with a nonzero value always changes the byte,
    // and the size stays the same, so only a digest over all pieces can notice.
    bytes[MIB + MIB / 2] = static_cast<char>(bytes[MIB + MIB / 2] ^ 0x40);
    ovira::testing::write_text(stored(a, changed, "mp4"), bytes);
  };
  const UploadSummary s = upload_session_evidence(store_, *client_, a.session, a.uuid, o);
  EXPECT_EQ(s.uploaded, 2);
  EXPECT_EQ(s.failed, 1);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], "changed.avi: confirmation failed: sha256 mismatch");
  for (const auto& [uuid, name] :
       {std::pair{exact, "exact.avi"}, std::pair{longer, "longer.avi"}}) {
    EXPECT_TRUE(is_uploaded(store_, uuid)) << name;
    const std::string original = ovira::testing::read_text(files_ / name);
    EXPECT_EQ(ovira::testing::read_text(stored(a, uuid, "mp4")),
              original.substr(0, original.size() / 2))
        << name;
  }
  EXPECT_FALSE(is_uploaded(store_, changed));
}

TEST_P(EvidenceUploadTest, TrickleSendsTheOldestFinishedFileOnly) {
  const Attempt a = start_attempt(MOCK_EXAM);
  const std::string older = add_file(a, "older.jpg", 900, "snapshot", 1);
  const std::string newer = add_file(a, "newer.jpg", 800, "snapshot", 2);
  const auto stamp = fs::last_write_time(files_ / "newer.jpg");
  // The reference time comes from the file's own timestamp, converted from the file clock to
  // seconds since the system epoch, so the test does not depend on how fast it runs.
  const double now =
      std::chrono::duration<double>(std::chrono::file_clock::to_sys(stamp).time_since_epoch())
          .count();
  // Added second but dated 5 seconds earlier, this makes the age of the file decide and leaves no
  // tie between two files written in the same instant.
  fs::last_write_time(files_ / "older.jpg", stamp - std::chrono::seconds(5));
  // At now + 24 the files are 24 s and 29 s old: neither is finished.
  ASSERT_TRUE(flush_outbox(store_, *client_).pending == 0);
  EXPECT_FALSE(upload_one_pending(store_, *client_, a.uuid, a.session, now + 24.0));
  // At now + 31 the files are 31 and 36 seconds old, so both count as finished, and the older one
  // goes first. Each call sends one file at most.
  EXPECT_TRUE(upload_one_pending(store_, *client_, a.uuid, a.session, now + 31.0));
  EXPECT_TRUE(is_uploaded(store_, older));
  EXPECT_FALSE(is_uploaded(store_, newer));
  EXPECT_TRUE(upload_one_pending(store_, *client_, a.uuid, a.session, now + 31.0));
  EXPECT_TRUE(is_uploaded(store_, newer));
  // False also means that nothing is left to send, so a caller can simply try again later.
  EXPECT_FALSE(upload_one_pending(store_, *client_, a.uuid, a.session, now + 31.0));
}

TEST_P(EvidenceUploadTest, CriticalRowsNotSyncedStopTheUploadWithTheStudentText) {
  const Attempt a = start_attempt(MOCK_EXAM);
  add_file(a, "x.avi", 1000);
  // An answer for a question that is not on the paper is refused for good.
  store_.enqueue(database::ENTITY_ATTEMPT_ANSWER, a.uuid + ":999999",
                 {{"attempt_uuid", a.uuid}, {"question_id", 999999}, {"status", "answered"}});
  // The refused answer makes the upload throw instead of returning a summary, so the result comes
  // as a text meant for the student.
  try {
    upload_session_evidence(store_, *client_, a.session, a.uuid, options());
    FAIL() << "expected the answer sync error";
  } catch (const api::StudentFacingError& e) {
    EXPECT_STREQ(e.what(),
                 "Could not sync 1 answer/status item(s) to the server. Check internet and "
                 "retry.");
  }
  // The flush is repeated with pauses before it gives up. The bound is loose by two, so it does
  // not fix the exact number of pauses.
  EXPECT_GE(sleeps_.size(), static_cast<std::size_t>(OUTBOX_FLUSH_ROUNDS - 2));
  EXPECT_EQ(sleeps_.back(), 0.5);
}

class ExpiredLinkTest : public EvidenceUploadTest {
 protected:
  // A negative lifetime makes each link expired at the moment it is issued, so no waiting is
  // needed.
  void SetUp() override { start_server({"--upload-link-ttl", "-60"}); }
};

TEST_P(ExpiredLinkTest, ExpiredLinksFailEveryFileAndMarkNothing) {
  const Attempt a = start_attempt(MOCK_EXAM);
  const std::string id = add_file(a, "e.avi", 1000);
  const UploadSummary s = upload_session_evidence(store_, *client_, a.session, a.uuid, options());
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.failed, 1);
  ASSERT_EQ(s.errors.size(), 1u);
  // Pre-signing still works and the refusal comes from storage at the PUT, which is why the error
  // carries a 403 and not a missing link.
  EXPECT_EQ(s.errors[0].rfind("e.avi: S3 upload failed (403): ", 0), 0u) << s.errors[0];
  EXPECT_NE(s.errors[0].find("expired"), std::string::npos);
  EXPECT_FALSE(is_uploaded(store_, id));
  EXPECT_TRUE(sleeps_.empty());
}

TEST_P(EvidenceUploadTest, TamperedLinkOrAnotherContentTypeIsRefusedByStorage) {
  const Attempt a = start_attempt(MOCK_EXAM);
  const std::string id = add_file(a, "t.avi", 1000);
  // The session row has to be on the server before links are asked for; no upload run does the
  // flush here.
  flush_outbox(store_, *client_);
  // The links are requested directly rather than through an upload run, so the test can alter the
  // reply before using it.
  const Json reply = client_->presign_evidence({{"attempt_uuid", a.uuid},
                                                {"session_id", a.session},
                                                {"files",
                                                 {{{"uuid", id},
                                                   {"kind", "clip"},
                                                   {"filename", "t.avi"},
                                                   {"size", 1000},
                                                   {"content_type", "video/x-msvideo"}}}}});
  const Json entry = reply["uploads"][0];
  const fs::path file = files_ / "t.avi";

  Json tampered = entry;
  std::string url = entry["upload_url"].get<std::string>();
  // Changes the last character whatever it was: '0' becomes '1', and anything else becomes '0'.
  url.back() = url.back() == '0' ? '1' : '0';
  tampered["upload_url"] = url;
  const PutResult t = put_evidence_file(file, tampered, "video/x-msvideo");
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.reason.rfind("S3 upload failed (403): ", 0), 0u) << t.reason;

  Json other_type = entry;
  // With no type in the entry, the fallback argument is sent instead, and it differs from the type
  // the link was issued for.
  other_type.erase("content_type");
  const PutResult wrong = put_evidence_file(file, other_type, "application/octet-stream");
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.reason.find("403"), std::string::npos);

  // The same fallback is harmless here because the type named in the entry takes precedence.
  const PutResult right = put_evidence_file(file, entry, "application/octet-stream");
  EXPECT_TRUE(right.ok) << right.reason;
  EXPECT_EQ(right.sha256, security::file_sha256(file));
  EXPECT_EQ(right.bytes, 1000u);
  EXPECT_FALSE(fs::exists(stored(a, id, "bin")));
  EXPECT_EQ(ovira::testing::read_text(stored(a, id, "avi")), ovira::testing::read_text(file));
}

// What exactly goes to storage, seen by a loopback peer: the file's bytes,
// the named content type and headers, and no credentials.
TEST(EvidencePutTest, SendsOnlyTheNamedHeadersAndNoCredentials) {
  TempDir dir;
  const fs::path file = dir / "clip.mp4";
  const std::string bytes = random_bytes(700 * 1024, 3);
  ovira::testing::write_text(file, bytes);
  ovira::testing::LoopbackHttpServer peer(
      [](const ovira::testing::LoopbackRequest&) { return ovira::testing::json_reply({}); });
  // The headers cover the special cases: the number 42 is sent as text, a null value is left out,
  // and a value with a line break is dropped whole, since it could otherwise start a header of its
  // own.
  const Json entry = {{"uuid", "u"},
                      {"upload_url", peer.url() + "/bucket/key.mp4?sig=abc"},
                      {"key", "k"},
                      {"content_type", "video/mp4"},
                      {"headers",
                       {{"x-amz-meta-attempt", "a1"},
                        {"x-amz-meta-size", 42},
                        {"x-skipped", nullptr},
                        {"x-split", "a\r\nAuthorization: Bearer stolen"}}}};
  const PutResult r = put_evidence_file(file, entry, "application/octet-stream");
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.sha256, core::sha256_hex(bytes));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/bucket/key.mp4?sig=abc");
  EXPECT_EQ(req.body, bytes);
  EXPECT_EQ(req.header("Content-Type"), "video/mp4");
  EXPECT_EQ(req.header("x-amz-meta-attempt"), "a1");
  EXPECT_EQ(req.header("x-amz-meta-size"), "42");
  EXPECT_EQ(req.header("x-skipped"), "");
  EXPECT_EQ(req.header("x-split"), "");
  EXPECT_EQ(req.header("Authorization"), "");
  // No Expect header means the client does not ask for an interim reply before it sends the body.
  EXPECT_EQ(req.header("Expect"), "");

  // Storage errors: the body's start, or the bare status.
  peer.set_handler([](const ovira::testing::LoopbackRequest&) {
    ovira::testing::LoopbackResponse resp;
    resp.status = 500;
    // The error text keeps the first 300 characters of the body, so the trailing byte, which is
    // not valid UTF-8, never reaches it.
    resp.body = std::string(400, 'x') + "\xff";
    return resp;
  });
  const PutResult failed = put_evidence_file(file, entry, "");
  EXPECT_EQ(failed.reason, "S3 upload failed (500): " + std::string(300, 'x'));
  peer.set_handler([](const ovira::testing::LoopbackRequest&) {
    ovira::testing::LoopbackResponse resp;
    resp.status = 502;
    resp.body = "";
    return resp;
  });
  EXPECT_EQ(put_evidence_file(file, entry, "").reason, "S3 upload HTTP 502");
  Json nowhere = entry;
  // Nothing listens on this port, so the connection fails before any HTTP status exists and the
  // reason has its own wording.
  nowhere["upload_url"] =
      "http://127.0.0.1:" + std::to_string(ovira::testing::LoopbackHttpServer::unused_port()) +
      "/x";
  EXPECT_EQ(put_evidence_file(file, nowhere, "").reason.rfind("S3 upload network error: ", 0), 0u);
}

// Storage that redirects the PUT: within its own address the file is sent
// again (and its digest is that of the bytes sent last); to another address
// it is never sent, and the file counts as not uploaded.
TEST(EvidencePutTest, RedirectsSendTheFileOnlyToTheSameStorage) {
  TempDir dir;
  const fs::path file = dir / "snap.jpg";
  const std::string bytes = random_bytes(64 * 1024, 5);
  ovira::testing::write_text(file, bytes);
  ovira::testing::LoopbackHttpServer elsewhere(
      [](const ovira::testing::LoopbackRequest&) { return ovira::testing::json_reply({}); });
  ovira::testing::LoopbackHttpServer storage;
  storage.set_handler([&](const ovira::testing::LoopbackRequest& q) {
    ovira::testing::LoopbackResponse r;
    // The target /bucket/key.jpg matches neither branch, so the second request gets the default
    // reply. Status 307 keeps the method, which means the body has to be sent again.
    if (q.path.rfind("/moved", 0) == 0) {
      r.status = 307;
      r.headers = {{"Location", "/bucket/key.jpg"}};
    } else if (q.path.rfind("/away", 0) == 0) {
      r.status = 307;
      r.headers = {{"Location", elsewhere.url() + "/collect"}};
    }
    return r;
  });
  Json entry = {{"uuid", "u"}, {"upload_url", storage.url() + "/moved?sig=abc"}, {"key", "k"}};
  const PutResult moved = put_evidence_file(file, entry, "image/jpeg");
  ASSERT_TRUE(moved.ok) << moved.reason;
  // The file passes through the client twice. A digest that was not restarted for the second send
  // would cover both passes and differ from this one.
  EXPECT_EQ(moved.sha256, core::sha256_hex(bytes));
  ASSERT_EQ(storage.request_count(), 2u);
  EXPECT_EQ(storage.requests()[1].body, bytes);

  entry["upload_url"] = storage.url() + "/away?sig=abc";
  const PutResult away = put_evidence_file(file, entry, "image/jpeg");
  EXPECT_FALSE(away.ok);
  EXPECT_EQ(away.reason, "S3 upload redirected (307); not followed");
  // The other server would have accepted the file, so a count of zero shows that the client itself
  // declined to go there.
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// Runs each test once per database backend; a backend that is missing on this machine is skipped
// in start_server.
INSTANTIATE_TEST_SUITE_P(Db, EvidenceUploadTest, ovira::server::testing::both_backends(),
                         ovira::server::testing::backend_name);
// A derived fixture is a suite of its own, so it needs its own instantiation or its tests would
// not run.
INSTANTIATE_TEST_SUITE_P(Db, ExpiredLinkTest, ovira::server::testing::both_backends(),
                         ovira::server::testing::backend_name);

}  // namespace
}  // namespace ovira::evidence
