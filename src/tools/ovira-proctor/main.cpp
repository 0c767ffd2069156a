// ovira-proctor replay --video FILE [--audio FILE.wav] [--simulate SCENARIO]
//   [--preset NAME] [--store DB] [--server URL --user U --exam ID]
//   [--evidence-dir DIR] [--models DIR]
//
// Runs the real live proctoring over a recording on a virtual clock and
// prints one JSON line per decided event and a closing summary. Without a
// server the outbox is written to the store and printed; with one, the tool
// signs in (the password from OVIRA_PASSWORD, never the command line),
// starts the attempt, replays and syncs. JSON lines on standard output, logs
// on standard error; exit 0 on success, 2 on bad usage, 1 on failure.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/api/api_client.h"
#include "app/api/errors.h"
#include "app/database/local_store.h"
#include "app/events/records.h"
#include "app/proctoring/live/replay.h"
#include "app/sync/sync_worker.h"

namespace {

namespace fs = std::filesystem;
using ovira::events::Json;
using namespace ovira::proctoring::live;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Sync pushes after the replay before the tool gives up on rows the server
// holds back.
constexpr int MAX_SYNC_ROUNDS = 50;

constexpr const char* USAGE =
    "usage: ovira-proctor replay --video FILE [--audio FILE.wav] [--simulate SCENARIO]\n"
    "                            [--preset NAME] [--store DB] [--evidence-dir DIR] [--models DIR]\n"
    "                            [--server URL --user U --exam ID]   (password in "
    "OVIRA_PASSWORD)\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void write_line(std::FILE* out, const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
  std::fflush(out);
}

struct Args {
  ReplayOptions replay;
  std::optional<fs::path> store;
  std::optional<std::string> server, user;
  std::optional<long long> exam;
};

Args parse(const std::vector<std::string>& args) {
  Args a;
  bool have_video = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      return args[++i];
    };
    if (name == "--video") {
      a.replay.video = value();
      have_video = true;
    } else if (name == "--audio") {
      a.replay.audio = fs::path(value());
    } else if (name == "--simulate") {
      a.replay.simulate = value();
    } else if (name == "--preset") {
      a.replay.preset = value();
    } else if (name == "--store") {
      a.store = fs::path(value());
    } else if (name == "--evidence-dir") {
      a.replay.evidence_dir = value();
    } else if (name == "--models") {
      a.replay.models_dir = value();
    } else if (name == "--server") {
      a.server = value();
    } else if (name == "--user") {
      a.user = value();
    } else if (name == "--exam") {
      const std::string text = value();
      try {
        std::size_t used = 0;
        a.exam = std::stoll(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
      } catch (const std::exception&) {
        throw UsageError("--exam takes a whole number");
      }
    } else if (name == "--password") {
      throw UsageError("the password is read from OVIRA_PASSWORD, never the command line");
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  if (!have_video) throw UsageError("--video is required");
  if (a.server && (!a.user || !a.exam)) throw UsageError("--server needs --user and --exam");
  if (!a.server && (a.user || a.exam)) throw UsageError("--user and --exam need --server");
  return a;
}

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "ovira-proctor-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  return pattern;
}

Json event_line(const ReplayEvent& e) {
  Json line = Json::object();
  line["t"] = ovira::events::round_to(e.t, 2);
  line["event_type"] = e.event.event_type;
  line["decision"] = e.event.metadata.value("policy_action", std::string());
  line["action"] = e.event.action;
  line["severity"] = e.event.severity;
  line["severity_band"] = e.event.metadata.value("severity_band", std::string());
  line["confidence"] = ovira::events::round_to(e.event.confidence, 3);
  line["risk_after"] = ovira::events::round_to(e.risk_after, 2);
  line["evidence"] = e.evidence;
  line["event_id"] = e.event.event_id;
  line["cheating"] = false;
  return line;
}

int replay(const std::vector<std::string>& argv, std::FILE* out) {
  Args args = parse(argv);
  if (!fs::exists(args.replay.video))
    throw std::runtime_error("no such video " + args.replay.video.string());
  std::optional<fs::path> temp;
  auto temp_dir = [&]() -> fs::path {
    if (!temp) temp = make_temp_dir();
    return *temp;
  };
  if (args.replay.evidence_dir.empty()) args.replay.evidence_dir = temp_dir() / "evidence";
  const fs::path store_path = args.store ? *args.store : temp_dir() / "replay.db";

  std::optional<ovira::api::ApiClient> client;
  std::string password;
  if (args.server) {
    const char* pw = std::getenv("OVIRA_PASSWORD");
    if (!pw || !*pw) throw UsageError("--server needs the password in OVIRA_PASSWORD");
    password = pw;
  }

  ovira::database::LocalStore store(store_path);
  ReplayRun run(store, args.replay);
  if (args.server) {
    client.emplace(*args.server, "", 30.0);
    client->login(*args.user, password);
    password.assign(password.size(), '\0');
    Json body = Json::object();
    body["exam_id"] = *args.exam;
    body["attempt_uuid"] = ovira::events::new_uuid();
    body["session_uuid"] = run.orchestrator().session_id();
    const Json reply = client->start_attempt(body);
    const std::string attempt = reply.value("attempt_uuid", std::string());
    if (attempt.empty()) throw std::runtime_error("the server started no attempt");
    std::optional<std::string> session;
    if (reply.contains("session_uuid") && reply["session_uuid"].is_string())
      session = reply["session_uuid"].get<std::string>();
    run.bind(attempt, session);
    write_line(out, {{"attempt_uuid", attempt},
                     {"session_id", run.orchestrator().session_id()},
                     {"recovered", reply.value("recovered", false)}});
  } else {
    run.bind(ovira::events::new_uuid(), std::nullopt);
  }

  const ReplaySummary summary =
      run.run([&](const ReplayEvent& e) { write_line(out, event_line(e)); });

  Json closing = summary.to_dict();
  closing["store"] = store_path.string();
  closing["evidence_dir"] = args.replay.evidence_dir.string();
  closing["session_id"] = run.orchestrator().session_id();
  if (client) {
    ovira::sync::SyncWorker worker(store);
    int synced = 0;
    for (int round = 0; round < MAX_SYNC_ROUNDS; ++round) {
      if (store.pending_outbox(1).empty()) break;
      const int n = worker.flush_http(*client);
      synced += n;
      if (n == 0) break;
    }
    std::size_t left = 0;
    for (const auto& row : store.list_outbox()) {
      if (row["synced_at"].is_null()) ++left;
    }
    closing["synced"] = synced;
    closing["unsynced"] = left;
  } else {
    for (const auto& row : store.list_outbox()) {
      write_line(out, {{"outbox", row["entity_type"]},
                       {"idempotency_key", row["idempotency_key"]},
                       {"payload", row["payload"]}});
    }
  }
  write_line(out, closing);
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  if (args.empty() || args[0] != "replay") {
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  // Result lines get the real standard output; the console log goes to
  // standard error.
  const int out_fd = dup(STDOUT_FILENO);
  std::FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
  if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "ovira-proctor: cannot set up output\n");
    return EXIT_FAILED;
  }
  int status = EXIT_FAILED;
  try {
    status = replay({args.begin() + 1, args.end()}, out);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "ovira-proctor replay: %s\n%s", e.what(), USAGE);
    status = EXIT_USAGE;
  } catch (const ovira::api::ApiError& e) {
    std::fprintf(stderr, "ovira-proctor replay: %s\n", e.what());
    status = EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovira-proctor replay: %s\n", e.what());
    status = EXIT_FAILED;
  }
  std::fclose(out);
  return status;
}
