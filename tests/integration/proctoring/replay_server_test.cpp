// A recorded exam replayed through the real live proctoring against the real
// examination server over loopback: a webcam video made from the Debian face
// photos with a stretch without a face, one with two people and one with the
// camera covered. The Haar face detector, the evidence buffer writing real
// files, a real local store and the outbox sync all run for real; the server
// must end up holding every decided event once, with its evidence rows and
// risk rows, nothing must be left waiting, and nothing may call the student a
// cheat.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "app/api/api_client.h"
#include "app/database/local_store.h"
#include "app/proctoring/live/replay.h"
#include "app/sync/sync_worker.h"
#include "http_support.h"
#include "support/json_lines.h"
#include "support/photo_video.h"
#include "support/test_support.h"

#ifndef OVIRA_PROCTOR_BIN
#error "OVIRA_PROCTOR_BIN must name the ovira-proctor binary"
#endif

namespace ovira::proctoring::live {
namespace {

namespace fs = std::filesystem;
using ovira::server::Db;
using ovira::server::Stmt;
using ovira::server::testing::DEMO_PASSWORD;
using ovira::server::testing::PRACTICE;
using ovira::server::testing::ServerProcess;
using ovira::testing::json_lines;
using ovira::testing::TempDir;

constexpr double FPS = 10.0;
const cv::Size FRAME(640, 480);

// The recording, stretch by stretch, with what each stretch must raise from
// the camera (and nothing else while it lasts). Under HIGH_SECURITY a face
// away warns after 60 s, a second person after 4 s and a covered camera
// after 30 s.
struct Stretch {
  const char* name;
  double seconds;
  cv::Mat picture;
  std::set<std::string> raises;
};

std::vector<Stretch> exam_recording() {
  const cv::Mat face = ovira::testing::photo_frame(0, FRAME);
  const cv::Mat hopper = ovira::testing::photo_frame(1, FRAME);
  const cv::Mat no_face = ovira::testing::photo_frame(3, FRAME);
  const cv::Mat black(FRAME, CV_8UC3, cv::Scalar::all(0));
  std::vector<Stretch> out = {
      {"student at the desk", 10.0, face, {}},
      {"student away", 66.0, no_face, {"FACE_ABSENT"}},
      {"student back", 10.0, hopper, {}},
  };
  // A second person moves beside the student (a still face would be a
  // picture on the wall).
  for (const auto& part : ovira::testing::two_people_moving(FRAME, 12.0))
    out.push_back({"second person", part.seconds, part.picture, {"MULTIPLE_FACES"}});
  out.push_back({"student alone again", 10.0, face, {}});
  out.push_back({"camera covered", 36.0, black, {"PRIMARY_CAMERA_BLOCKED"}});
  out.push_back({"camera uncovered", 10.0, face, {}});
  return out;
}

// The exam asks for a video clip of a second person (the preset's rule
// takes a snapshot only).
const events::Json CLIP_OF_SECOND_PERSON = {
    {"MULTIPLE_FACES", {{"evidence_policy", "SNAPSHOT_CLIP"}}}};

// Event types the camera raises (engine and device reports are not judged
// against the stretches).
bool camera_type(const std::string& type) {
  return type.rfind("FACE_", 0) == 0 || type == "MULTIPLE_FACES" ||
         type.find("CAMERA_BLOCKED") != std::string::npos ||
         type.find("CAMERA_COVERED") != std::string::npos ||
         type.find("BLACK_FRAME") != std::string::npos;
}

// An evidence file's kind from what it is.
std::string kind_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".jpg") return "snapshot";
  if (ext == ".wav") return "audio";
  return "clip";
}

class ReplayAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_ = exam_recording();
    std::vector<ovira::testing::VideoStretch> parts;
    for (const auto& s : recording_) parts.push_back({s.picture, s.seconds});
    ovira::testing::write_stretch_video(video_, parts, FPS);
    fs::create_directories(dir_ / "server");
    fs::create_directories(no_models_);
    server_ = std::make_unique<ServerProcess>(dir_ / "server");
  }

  // The stretch showing at recording time `t`; an event is judged against
  // the picture half a second before it (the last face pass it came from).
  const Stretch* stretch_of_event(double t) const {
    double start = 0.0;
    for (const auto& s : recording_) {
      if (t - 0.5 < start + s.seconds) return &s;
      start += s.seconds;
    }
    return &recording_.back();
  }

  double total_seconds() const {
    double total = 0.0;
    for (const auto& s : recording_) total += s.seconds;
    return total;
  }

  // Rows of a server query as texts.
  std::vector<std::vector<std::string>> server_rows(const std::string& sql, int columns) {
    Db db(server_->db_url());
    Stmt q(db, sql);
    std::vector<std::vector<std::string>> rows;
    while (q.step()) {
      std::vector<std::string> row;
      for (int c = 0; c < columns; ++c) row.push_back(q.is_null(c) ? "" : q.get_text(c));
      rows.push_back(row);
    }
    return rows;
  }

  // What the server holds for a proctoring session: its events (uuid ->
  // type), and checks that every event says no cheating and every evidence
  // row names one of them and a real file of its kind. Returns the evidence
  // kinds per event uuid.
  std::map<std::string, std::multiset<std::string>> check_server_session(
      const std::string& session, std::map<std::string, std::string>& events_out) {
    const std::string sid =
        server_rows("SELECT id FROM proctoring_sessions WHERE uuid = '" + session + "'", 1)
            .at(0)
            .at(0);
    for (const auto& row : server_rows(
             "SELECT uuid, event_type, metadata_json FROM proctoring_events WHERE session_id = " +
                 sid,
             3)) {
      EXPECT_TRUE(events_out.emplace(row[0], row[1]).second) << "stored twice: " << row[0];
      EXPECT_EQ(events::Json::parse(row[2]).value("cheating", true), false) << row[1];
    }
    std::map<std::string, std::multiset<std::string>> evidence;
    for (const auto& row : server_rows(
             "SELECT e.kind, e.path, p.uuid FROM evidence e LEFT JOIN proctoring_events p ON "
             "p.id = e.event_id WHERE e.session_id = " +
                 sid,
             3)) {
      EXPECT_FALSE(row[2].empty()) << "evidence without its event: " << row[1];
      EXPECT_TRUE(fs::is_regular_file(row[1])) << row[1];
      EXPECT_GT(fs::file_size(row[1]), 0u) << row[1];
      EXPECT_EQ(row[0], kind_of(row[1])) << row[1];
      evidence[row[2]].insert(row[0]);
    }
    EXPECT_FALSE(server_rows("SELECT score FROM risk_scores WHERE session_id = " + sid, 1).empty());
    return evidence;
  }

  TempDir dir_;
  fs::path video_ = dir_ / "exam.avi";
  fs::path no_models_ = dir_ / "no-models";
  std::vector<Stretch> recording_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ReplayAgainstServer, RecordedExamRaisesEachIncidentOnceAndTheServerHoldsItAll) {
  database::LocalStore store(dir_ / "local.db", std::string("replay-key"));
  ReplayOptions o;
  o.video = video_;
  o.evidence_dir = dir_ / "evidence";
  // Only the Haar faces: a recording is judged the same wherever it runs.
  o.models_dir = no_models_.string();
  o.overrides = CLIP_OF_SECOND_PERSON;
  ReplayRun run(store, o);

  api::ApiClient client(server_->url(), "", 20.0);
  client.login("demo", DEMO_PASSWORD);
  const events::Json reply =
      client.start_attempt({{"exam_id", PRACTICE},
                            {"attempt_uuid", events::new_uuid()},
                            {"session_uuid", run.orchestrator().session_id()}});
  const std::string attempt = reply["attempt_uuid"];
  const std::string session = reply["session_uuid"];
  run.bind(attempt, session);
  const ReplaySummary summary = run.run();
  EXPECT_EQ(summary.frames, static_cast<int>(std::lround(total_seconds() * FPS)));

  // Each incident once, in the stretch that shows it, in order; nothing from
  // the camera while the student sits alone in view.
  std::vector<std::string> camera_events;
  std::map<std::string, std::string> decided;  // event id -> type
  for (const auto& e : run.events()) {
    decided[e.event.event_id] = e.event.event_type;
    EXPECT_EQ(e.event.metadata.value("cheating", true), false);
    if (!camera_type(e.event.event_type)) continue;
    camera_events.push_back(e.event.event_type);
    const Stretch* s = stretch_of_event(e.t);
    EXPECT_TRUE(s->raises.count(e.event.event_type))
        << e.event.event_type << " at " << e.t << " s during \"" << s->name << "\"";
  }
  EXPECT_EQ(camera_events,
            (std::vector<std::string>{"FACE_ABSENT", "MULTIPLE_FACES", "PRIMARY_CAMERA_BLOCKED"}));
  // The preset's decisions reach the window in the same order: a warning, a
  // lockout for a second person seen with certainty, a warning.
  EXPECT_EQ(run.ui_calls(),
            (std::vector<std::pair<std::string, std::string>>{{"WARN", "FACE_ABSENT"},
                                                              {"LOCKOUT", "MULTIPLE_FACES"},
                                                              {"WARN", "PRIMARY_CAMERA_BLOCKED"}}));

  // Everything reaches the server; a further push has nothing to send.
  sync::SyncWorker worker(store);
  for (int round = 0; round < 20 && !store.pending_outbox(1).empty(); ++round)
    ASSERT_GT(worker.flush_http(client), 0) << "rows held back";
  EXPECT_TRUE(store.pending_outbox(100).empty());
  EXPECT_EQ(worker.flush_http(client), 0);
  for (const auto& row : store.list_outbox()) {
    EXPECT_FALSE(row["synced_at"].is_null()) << row.dump();
    if (row["entity_type"] == database::ENTITY_RISK_SCORE) {
      EXPECT_EQ(row["payload"]["cheating"], false);
    }
  }

  std::map<std::string, std::string> stored;
  const auto evidence = check_server_session(session, stored);
  EXPECT_EQ(stored, decided) << "every decided event stored once";
  // The second person's event holds its clip and its snapshot; the clip is
  // a video of the recording.
  std::string second_person;
  for (const auto& [id, type] : decided) {
    if (type == "MULTIPLE_FACES") second_person = id;
  }
  ASSERT_TRUE(evidence.count(second_person));
  EXPECT_EQ(evidence.at(second_person), (std::multiset<std::string>{"clip", "snapshot"}));
  for (const auto& path : evidence_files_for(store, second_person)) {
    if (kind_of(path) == "clip") {
      EXPECT_GT(ovira::testing::read_video(path).frames, 0) << path;
    }
  }
}

TEST_F(ReplayAgainstServer, ToolSignsInReplaysAndSyncsWithThePasswordFromTheEnvironment) {
  const std::string password = DEMO_PASSWORD;
  const auto r = ovira::testing::run_process(
      OVIRA_PROCTOR_BIN,
      {"replay", "--video", video_.string(), "--server", server_->url(), "--user", "demo", "--exam",
       std::to_string(PRACTICE), "--store", (dir_ / "tool.db").string(), "--evidence-dir",
       (dir_ / "tool-evidence").string(), "--models", no_models_.string()},
      {{"OVIRA_PASSWORD", password}}, 500.0);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find(password), std::string::npos);
  EXPECT_EQ(r.err.find(password), std::string::npos);
  const auto lines = json_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  const std::string attempt = lines.front()["attempt_uuid"];
  const std::string session = lines.front()["session_id"];
  EXPECT_FALSE(attempt.empty());
  const events::Json& summary = lines.back();
  ASSERT_TRUE(summary.value("summary", false)) << summary.dump();
  EXPECT_EQ(summary["unsynced"], 0);
  EXPECT_GT(summary["synced"].get<int>(), 0);

  std::map<std::string, std::string> printed;
  for (const auto& l : lines) {
    if (l.contains("event_type")) printed[l["event_id"]] = l["event_type"];
  }
  EXPECT_EQ(summary["events"], printed.size());
  EXPECT_EQ(server_rows("SELECT a.uuid FROM proctoring_sessions s JOIN exam_attempts a ON a.id "
                        "= s.attempt_id WHERE s.uuid = '" +
                            session + "'",
                        1),
            (std::vector<std::vector<std::string>>{{attempt}}));
  std::map<std::string, std::string> stored;
  const auto evidence = check_server_session(session, stored);
  EXPECT_EQ(stored, printed);
  EXPECT_FALSE(evidence.empty());
}

}  // namespace
}  // namespace ovira::proctoring::live
