// The ovira-proctor tool run as a process over a short recording, without a
// server: one JSON line per decided event, the outbox as written into the
// store, and the closing summary; and the command lines it refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/database/local_store.h"
#include "app/events/records.h"
#include "support/json_lines.h"
#include "support/photo_video.h"
#include "support/test_support.h"

#ifndef OVIRA_PROCTOR_BIN
#error "OVIRA_PROCTOR_BIN must name the ovira-proctor binary"
#endif

namespace ovira::proctoring::live {
namespace {

namespace fs = std::filesystem;
using events::Json;
using ovira::testing::json_lines;
using ovira::testing::TempDir;

// The process runs to its end first. Its output is then split into event lines, outbox lines and
// the last line, and these are compared with each other and with the store file it left behind.
TEST(ReplayTool, WithoutServerPrintsEventsTheOutboxAndASummary) {
  TempDir dir;
  const cv::Size size(640, 480);
  const fs::path video = dir / "exam.avi";
  // A student, then a second person beside them long enough to count.
  std::vector<ovira::testing::VideoStretch> parts = {{ovira::testing::photo_frame(0, size), 6.0}};
  for (auto& p : ovira::testing::two_people_moving(size, 10.0)) parts.push_back(p);
  parts.push_back({ovira::testing::photo_frame(1, size), 4.0});
  ovira::testing::write_stretch_video(video, parts, 10.0);
  // The directory given to --models exists but is empty, so the run has to find the second person
  // without any model file from there.
  fs::create_directories(dir / "no-models");
  const fs::path store_path = dir / "replay.db";
  const auto r = ovira::testing::run_process(
      OVIRA_PROCTOR_BIN,
      {"replay", "--video", video.string(), "--store", store_path.string(), "--evidence-dir",
       (dir / "evidence").string(), "--models", (dir / "no-models").string()},
      {}, 300.0);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = json_lines(r.out);
  // Must stop the test here: lines.back() below is undefined on an empty vector.
  ASSERT_FALSE(lines.empty());

  std::vector<Json> events, outbox;
  // The two checks are independent, so a line carrying both keys would land in both lists and
  // upset the total compared further down.
  for (const auto& l : lines) {
    if (l.contains("event_type")) events.push_back(l);
    if (l.contains("outbox")) outbox.push_back(l);
  }
  const Json& summary = lines.back();
  // The default of false makes a last line without the key fail here, before its fields are read.
  ASSERT_TRUE(summary.value("summary", false)) << summary.dump();
  EXPECT_EQ(summary["events"], events.size());
  EXPECT_EQ(summary["cheating"], false);
  EXPECT_EQ(summary["store"], store_path.string());
  // The 6 s and 4 s stretches give 60 + 40 = 100 frames at 10 frames a second, so passing 190
  // needs the two-person part to be read as well.
  EXPECT_GT(summary["frames"].get<int>(), 190);
  // The 1 is the summary line.
  EXPECT_EQ(lines.size(), events.size() + outbox.size() + 1) << "nothing else on standard output";

  // The second person is raised, with its picture on disk.
  std::set<std::string> types;
  for (const auto& e : events) {
    types.insert(e["event_type"].get<std::string>());
    EXPECT_EQ(e["cheating"], false);
    for (const auto& path : e["evidence"]) EXPECT_TRUE(fs::exists(path.get<std::string>()));
  }
  EXPECT_TRUE(types.count("MULTIPLE_FACES")) << r.out;
  // The second person stays in view over many frames, yet that counts as one event, not one per
  // frame.
  EXPECT_EQ(summary["by_type"].value("MULTIPLE_FACES", 0), 1);

  // The printed outbox is the store's, and every event line has its row.
  std::map<std::string, Json> printed;
  // Keyed by idempotency key so that rows can be matched whatever order the store lists them in.
  for (const auto& o : outbox) printed[o["idempotency_key"].get<std::string>()] = o;
  // Opened only now that the process has exited, so the rows read are its final ones.
  database::LocalStore store(store_path);
  const auto rows = store.list_outbox();
  // Compared with the vector rather than the map: the map would fold two lines with the same key
  // into one and hide a repeat.
  EXPECT_EQ(rows.size(), outbox.size());
  for (const auto& row : rows) {
    const std::string key = row["idempotency_key"];
    // Checked before indexing, because operator[] on the map would add a null entry for a missing
    // key.
    ASSERT_TRUE(printed.count(key)) << key;
    EXPECT_EQ(printed[key]["outbox"], row["entity_type"]);
    EXPECT_EQ(printed[key]["payload"], row["payload"]);
  }
  // An event's id doubles as the idempotency key of its outbox row, which is how the two kinds of
  // line are joined.
  for (const auto& e : events) {
    const std::string id = e["event_id"];
    ASSERT_TRUE(printed.count(id)) << id;
    EXPECT_EQ(printed[id]["outbox"], "proctoring_event");
    EXPECT_EQ(printed[id]["payload"]["action_taken"], e["action"]);
  }
}

// Each row is a separate process run. Exit status 2 marks a command line that is refused, 1 a
// well-formed one whose video cannot be found.
TEST(ReplayTool, RefusesIncompleteCommandLinesAndPasswordsOnThem) {
  TempDir dir;
  const fs::path video = dir / "v.avi";
  // A real, readable recording, so the rows that name it are refused for their other arguments and
  // not for the video.
  ovira::testing::write_stretch_video(
      video, {{ovira::testing::photo_frame(0, cv::Size(320, 240)), 1.0}}, 5.0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_status;
  };
  const std::string v = video.string();
  // The row with --password also sets OVIRA_PASSWORD and gives a server, user and exam, which
  // leaves the option itself as the only reason to refuse.
  const Case cases[] = {
      {"no subcommand", {}, {}, 2},
      {"no video", {"replay"}, {}, 2},
      {"password on the command line",
       {"replay", "--video", v, "--server", "http://127.0.0.1:9", "--user", "demo", "--exam", "1",
        "--password", "secret-on-argv"},
       {{"OVIRA_PASSWORD", "x"}},
       2},
      {"server without a password",
       {"replay", "--video", v, "--server", "http://127.0.0.1:9", "--user", "demo", "--exam", "1"},
       {{"OVIRA_PASSWORD", ""}},
       2},
      {"server without an exam",
       {"replay", "--video", v, "--server", "http://127.0.0.1:9", "--user", "demo"},
       {{"OVIRA_PASSWORD", "x"}},
       2},
      {"exam that is not a number",
       {"replay", "--video", v, "--server", "http://127.0.0.1:9", "--user", "demo", "--exam",
        "1; drop"},
       {{"OVIRA_PASSWORD", "x"}},
       2},
      {"video that does not exist", {"replay", "--video", (dir / "none.avi").string()}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ovira::testing::run_process(OVIRA_PROCTOR_BIN, c.args, c.env, 60.0);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_EQ(r.out, "") << "no result lines";
    // Standard error goes into the failure messages and may end up in logs, so the argument must
    // not appear in it even when it is the cause of the refusal.
    EXPECT_EQ(r.err.find("secret-on-argv"), std::string::npos) << "the password is not echoed";
  }
}

}  // namespace
}  // namespace ovira::proctoring::live
