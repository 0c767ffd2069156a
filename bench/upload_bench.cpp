// Evidence upload of one 50 MB clip to the reference server on loopback,
// against a bare libcurl PUT of the same bytes to the same kind of signed
// link:
//  - the whole upload (upload_session_evidence: pre-sign, streamed PUT with
//    its SHA-256, confirmation, which makes the server hash the stored file);
//  - the PUT step alone (put_evidence_file: streamed, hashed on the way).
// It also prints how much the process's resident memory grew during one
// whole upload, against the file's size.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "app/api/api_client.h"
#include "app/database/local_store.h"
#include "app/evidence/evidence_upload.h"
#include "app/security/identifiers.h"
#include "bench_main.h"

#ifndef OVIRA_EXAM_SERVER
#error "OVIRA_EXAM_SERVER must name the server binary"
#endif

extern char** environ;

namespace fs = std::filesystem;
using ovira::evidence::Json;

namespace {

constexpr std::size_t CLIP_BYTES = 50u << 20;
constexpr const char* PASSWORD = "bench-pass-2026";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The server, a signed-in client, an attempt and the clip on disk.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("ovira_upload_bench_" + std::to_string(::getpid()));
  pid_t server = -1;
  std::string url;
  std::unique_ptr<ovira::database::LocalStore> store;
  std::unique_ptr<ovira::api::ApiClient> client;
  std::string attempt, session;
  fs::path clip = dir / "clip.avi";

  Fixture() {
    fs::create_directories(dir);
    const std::string out = (dir / "server.out").string();
    const std::string db = (dir / "server.db").string();
    const std::string storage = (dir / "storage").string();
    std::vector<std::string> args = {OVIRA_EXAM_SERVER, "--db",   db,       "--demo",
                                     "--demo-password", PASSWORD, "--port", "0",
                                     "--storage",       storage};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&server, OVIRA_EXAM_SERVER, &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the server");
    posix_spawn_file_actions_destroy(&actions);
    const std::regex listening("\"listening\"\\s*:\\s*\"(http://[^\"]+)\"");
    for (int i = 0; i < 600 && url.empty(); ++i) {
      std::smatch m;
      const std::string text = read_all(out);
      if (std::regex_search(text, m, listening)) url = m[1];
      if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (url.empty()) throw std::runtime_error("the server did not start");

    store = std::make_unique<ovira::database::LocalStore>(dir / "local.db", std::string("k"));
    client = std::make_unique<ovira::api::ApiClient>(url, "", 60.0);
    client->login("demo", PASSWORD);
    const Json reply = client->start_attempt({{"exam_id", 2}});
    attempt = reply["attempt_uuid"].get<std::string>();
    session = reply["session_uuid"].get<std::string>();
    store->enqueue("proctoring_session", session, {{"uuid", session}, {"attempt_uuid", attempt}});
    ovira::evidence::flush_outbox(*store, *client);

    std::mt19937 gen(7);
    std::string bytes(CLIP_BYTES, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
    std::ofstream(clip, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  }

  ~Fixture() {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // (The PUT benchmarks pre-sign ids of their own, with no local row, so
  // the whole-upload benchmark sends exactly one file per run.)
  // A new evidence row for the clip (each upload is a new file to the
  // server), already known to the server's sync.
  std::string new_row() {
    const std::string uuid = ovira::security::new_uuid();
    store->enqueue("evidence", "evidence:" + uuid,
                   {{"uuid", uuid},
                    {"path", clip.string()},
                    {"kind", "clip"},
                    {"session_id", session},
                    {"attempt_uuid", attempt}});
    store->mark_synced("evidence:" + uuid);
    return uuid;
  }

  Json presign(const std::string& uuid) {
    return client->presign_evidence({{"attempt_uuid", attempt},
                                     {"session_id", session},
                                     {"files",
                                      {{{"uuid", uuid},
                                        {"kind", "clip"},
                                        {"filename", "clip.avi"},
                                        {"size", CLIP_BYTES},
                                        {"content_type", "video/x-msvideo"}}}}})["uploads"][0];
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The post-exam wait for late files is not part of sending one file.
ovira::evidence::UploadOptions no_late_wait() {
  ovira::evidence::UploadOptions o;
  o.late_file_wait = 0.0;
  return o;
}

std::size_t bare_read(char* buf, std::size_t size, std::size_t n, void* user) {
  return std::fread(buf, 1, size * n, static_cast<std::FILE*>(user));
}
std::size_t bare_discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

// One PUT of the clip with libcurl alone; the HTTP status.
long bare_put(const Fixture& f, const Json& entry) {
  std::FILE* file = std::fopen(f.clip.c_str(), "rb");
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: video/x-msvideo");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, entry["upload_url"].get<std::string>().c_str());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, bare_read);
  curl_easy_setopt(h, CURLOPT_READDATA, file);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(CLIP_BYTES));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, bare_discard);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  std::fclose(file);
  return status;
}

void BM_BareCurlPut(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const Json entry = f.presign(ovira::security::new_uuid());
    state.ResumeTiming();
    if (bare_put(f, entry) != 200) state.SkipWithError("bare PUT failed");
  }
}
BENCHMARK(BM_BareCurlPut)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_PutEvidenceFile(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const Json entry = f.presign(ovira::security::new_uuid());
    state.ResumeTiming();
    const auto r = ovira::evidence::put_evidence_file(f.clip, entry, "video/x-msvideo");
    if (!r.ok) state.SkipWithError(r.reason.c_str());
  }
}
BENCHMARK(BM_PutEvidenceFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_UploadSessionEvidence(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.new_row();
    state.ResumeTiming();
    const auto s = ovira::evidence::upload_session_evidence(*f.store, *f.client, f.session,
                                                            f.attempt, no_late_wait(), true);
    if (s.uploaded != 1) state.SkipWithError("upload failed");
  }
}
BENCHMARK(BM_UploadSessionEvidence)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

double seconds_of(const std::function<void()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// On a shared machine the load drifts between benchmarks; here each round
// times the three operations back to back (in a rotating order) and the
// ratios are the medians of the rounds' own ratios.
void print_paired_ratios(int rounds) {
  auto& f = fixture();
  std::vector<double> put_ratio, upload_ratio;
  for (int r = 0; r < rounds; ++r) {
    const Json bare_entry = f.presign(ovira::security::new_uuid());
    const Json our_entry = f.presign(ovira::security::new_uuid());
    f.new_row();
    double bare = 0, put = 0, upload = 0;
    const std::function<void()> steps[] = {
        [&] { bare = seconds_of([&] { bare_put(f, bare_entry); }); },
        [&] {
          put = seconds_of(
              [&] { ovira::evidence::put_evidence_file(f.clip, our_entry, "video/x-msvideo"); });
        },
        [&] {
          upload = seconds_of([&] {
            ovira::evidence::upload_session_evidence(*f.store, *f.client, f.session, f.attempt,
                                                     no_late_wait(), true);
          });
        }};
    for (int i = 0; i < 3; ++i) steps[(i + r) % 3]();
    put_ratio.push_back(put / bare);
    upload_ratio.push_back(upload / bare);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("ratio %-50s %8.2f  (median of %d paired rounds)\n",
              "put_evidence_file / bare libcurl PUT, paired", median(put_ratio), rounds);
  std::printf("ratio %-50s %8.2f  (median of %d paired rounds)\n",
              "upload_session_evidence / bare PUT, paired", median(upload_ratio), rounds);
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Resident memory growth over one whole upload: the peak is reset first
// (clear_refs 5), so VmHWM afterwards is the peak during the upload.
void print_memory() {
  auto& f = fixture();
  f.new_row();
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS:");
  const auto s = ovira::evidence::upload_session_evidence(*f.store, *f.client, f.session, f.attempt,
                                                          no_late_wait(), true);
  const long peak = status_kb("VmHWM:");
  std::printf(
      "memory upload of %zu MB: resident before %.1f MB, peak during %.1f MB, growth "
      "%.1f MB (%s)\n",
      CLIP_BYTES >> 20, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0,
      s.uploaded == 1 ? "uploaded" : "FAILED");
  std::printf("ratio %-50s %8.2f\n", "resident growth / file size",
              (peak - before) * 1024.0 / static_cast<double>(CLIP_BYTES));
}

}  // namespace

int main(int argc, char** argv) {
  return ovira::bench::run_benchmarks(
      argc, argv,
      [](const ovira::bench::RatioReporter& reporter) {
        reporter.print_ratio("put_evidence_file / bare libcurl PUT (50 MB)", "BM_PutEvidenceFile",
                             "BM_BareCurlPut");
        reporter.print_ratio("upload_session_evidence / bare libcurl PUT (50 MB)",
                             "BM_UploadSessionEvidence", "BM_BareCurlPut");
        print_paired_ratios(9);
        print_memory();
      },
      ovira::bench::RatioReporter::Clock::Real);
}
