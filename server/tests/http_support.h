#pragma once

// A real ovira-exam-server process on a loopback port, and a small libcurl
// client to talk to it.

#include <curl/curl.h>

#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ovira::server::testing {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Reply {
  long status = 0;
  std::string body;
  std::string content_type;
  Json json() const {
    try {
      return Json::parse(body);
    } catch (const Json::parse_error&) {
      return nullptr;
    }
  }
};

inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline Reply http(const std::string& method, const std::string& url, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) {
  CURL* c = curl_easy_init();
  Reply r;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.content_type = ct;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

class ServerProcess {
 public:
  // Creates the database with the demo content (password given) once.
  explicit ServerProcess(const fs::path& dir, bool storage = true) : dir_(dir), storage_(storage) {
    db_ = dir / "exam.db";
    auto init = admin({"init", "--demo", "--demo-password", "demo-secret-pw"});
    if (init.exit_status != 0) throw std::runtime_error("init failed: " + init.err);
    start();
  }
  ~ServerProcess() { stop(); }

  void start() {
    std::vector<std::string> args = {"serve",     "--db",   db_.string(), "--host",
                                     "127.0.0.1", "--port", "0"};
    if (storage_) {
      args.push_back("--storage");
      args.push_back((dir_ / "storage").string());
    }
    auto out = dir_ / "server.out";
    child_ = std::make_unique<ovira::testing::ChildProcess>(
        OVIRA_EXAM_SERVER, args,
        std::map<std::string, std::string>{{"OVIRA_SIGNING_SECRET", "test-signing-key"}}, out,
        dir_ / "server.err");
    bool up = ovira::testing::wait_until(
        [&] {
          for (const auto& line : ovira::testing::read_lines(out)) {
            auto j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("listening")) {
              url_ = j["listening"].get<std::string>();
              return true;
            }
          }
          return false;
        },
        30.0);
    if (!up)
      throw std::runtime_error("server did not start: " +
                               ovira::testing::read_text(dir_ / "server.err"));
  }

  void stop() {
    if (!child_) return;
    child_->send_signal(SIGTERM);
    child_->wait(10.0);
    child_.reset();
  }

  ovira::testing::ProcessResult admin(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"--db", db_.string()});
    return ovira::testing::run_process(OVIRA_EXAM_SERVER, args, {}, 60.0);
  }

  const std::string& url() const { return url_; }
  const fs::path& db_path() const { return db_; }

 private:
  fs::path dir_;
  bool storage_;
  fs::path db_;
  std::string url_;
  std::unique_ptr<ovira::testing::ChildProcess> child_;
};

}  // namespace ovira::server::testing
