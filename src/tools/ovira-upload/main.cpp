// ovira-upload --server URL --user U --store DB [--attempt UUID] [--session ID]
//              [--stop-after N] [--late-wait SECONDS]
//
// Signs in (the password comes from the OVIRA_PASSWORD environment variable,
// never from the command line), then uploads the evidence files waiting in
// the local store: of one attempt, or of every attempt of this student. It
// prints one JSON object per line on standard output:
//   {"progress": TEXT, "current": N, "total": 100}   while it works
//   {"summary": {...}}                               at the end
// Snapshots and clips go as the client sends them: as smaller upload copies
// where one can be made, deleted once sent. `--stop-after N` pauses the run once N files were sent,
// as a student's pause would, so a second run can be seen to send only the rest. Log lines go to
// standard error. Exit status: 0 when the summary says ok, 1 when files failed or the run stopped
// early, 2 for a usage or sign-in error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/api/api_client.h"
#include "app/api/errors.h"
#include "app/core/text.h"
#include "app/database/local_store.h"
#include "app/evidence/capture/upload_copies.h"
#include "app/evidence/evidence_upload.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace ovira;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: ovira-upload --server URL --user U --store DB [--attempt UUID] "
               "[--session ID] [--stop-after N] [--late-wait SECONDS]\n"
               "The password is read from the OVIRA_PASSWORD environment variable.\n");
}

struct Options {
  std::string server, user, attempt, session;
  fs::path store;
  std::optional<int> stop_after;
  std::optional<double> late_wait;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (arg == "--password") {
      std::fprintf(stderr,
                   "ovira-upload: give the password in OVIRA_PASSWORD, not as an argument\n");
      return std::nullopt;
    }
    if (!core::starts_with(arg, "--") || i + 1 >= argc) {
      std::fprintf(stderr, "ovira-upload: unexpected argument %s\n", arg.c_str());
      return std::nullopt;
    }
    values[arg.substr(2)] = argv[++i];
  }
  for (const auto& [k, v] : values) {
    try {
      if (k == "server") {
        o.server = v;
      } else if (k == "user") {
        o.user = v;
      } else if (k == "store") {
        o.store = v;
      } else if (k == "attempt") {
        o.attempt = v;
      } else if (k == "session") {
        o.session = v;
      } else if (k == "stop-after") {
        o.stop_after = std::stoi(v);
        if (*o.stop_after < 0) throw std::invalid_argument("negative");
      } else if (k == "late-wait") {
        o.late_wait = std::stod(v);
      } else {
        std::fprintf(stderr, "ovira-upload: unknown option --%s\n", k.c_str());
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "ovira-upload: --%s needs a number\n", k.c_str());
      return std::nullopt;
    }
  }
  if (o.server.empty() || o.user.empty() || o.store.empty()) {
    std::fprintf(stderr, "ovira-upload: --server, --user and --store are required\n");
    return std::nullopt;
  }
  return o;
}

void print_line(std::FILE* out, const Json& j) {
  std::fprintf(out, "%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    usage(stderr);
    return 2;
  }
  const char* password = std::getenv("OVIRA_PASSWORD");
  if (!password || !*password) {
    std::fprintf(stderr, "ovira-upload: set OVIRA_PASSWORD to the account's password\n");
    return 2;
  }
  if (!fs::exists(options->store)) {
    std::fprintf(stderr, "ovira-upload: no local store at %s\n", options->store.c_str());
    return 2;
  }

  // Progress and the summary get the real standard output; the console log
  // goes to standard error.
  const int out_fd = dup(STDOUT_FILENO);
  std::FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
  if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "ovira-upload: cannot set up output\n");
    return 2;
  }

  int status = 0;
  try {
    database::LocalStore store(options->store);
    api::ApiClient client(options->server);
    std::optional<long long> candidate_id;
    try {
      const Json me = client.login(options->user, password);
      if (auto c = me.find("candidate");
          c != me.end() && c->is_object() && c->value("id", Json()).is_number_integer())
        candidate_id = (*c)["id"].get<long long>();
    } catch (const api::ApiError& e) {
      std::fprintf(stderr, "ovira-upload: sign-in failed: %s\n", e.what());
      std::fclose(out);
      return 2;
    }

    int files_started = 0;
    evidence::UploadOptions upload;
    upload.late_file_wait = options->late_wait;
    upload.copies = evidence::smaller_upload_copies();
    upload.progress = [&](const std::string& text, int current, int total) {
      if (text.find("Uploading data file ") != std::string::npos) ++files_started;
      print_line(out, {{"progress", text}, {"current", current}, {"total", total}});
    };
    if (options->stop_after) {
      upload.stop = [&, limit = *options->stop_after] { return files_started >= limit; };
    }

    std::string attempt = options->attempt, session = options->session;
    if (attempt.empty()) {
      if (auto job = evidence::find_pending_upload_job(store, candidate_id)) {
        attempt = (*job)["attempt_uuid"].get<std::string>();
        if (session.empty()) session = job->value("session_id", "");
      }
    } else if (session.empty()) {
      for (const auto& job : evidence::find_pending_upload_jobs(store))
        if (job["attempt_uuid"] == attempt) session = job.value("session_id", "");
    }

    evidence::UploadSummary summary;
    if (attempt.empty()) {
      print_line(out, {{"progress", "Nothing to upload"}, {"current", 100}, {"total", 100}});
    } else if (options->attempt.empty()) {
      summary = evidence::upload_all_pending(store, client, session, attempt, candidate_id, upload);
    } else {
      summary = evidence::upload_session_evidence(store, client, session, attempt, upload);
    }
    print_line(out, {{"summary", summary.to_dict()}});
    status = summary.ok ? 0 : 1;
  } catch (const std::exception& e) {
    print_line(out, {{"error", api::student_error_text(e)}});
    std::fprintf(stderr, "ovira-upload: %s\n", e.what());
    status = 1;
  }
  std::fclose(out);
  return status;
}
