/*
 * Lists the papers released for an exam and downloads one of them as a PDF into a folder on this
 * computer. A download asks the API client for a link, fetches it over HTTP, checks the content,
 * and only then touches the disk, writing a temporary file that is renamed into place. The helpers
 * for addresses, file names and folders feed that one path. Failures of the transfer or the save
 * are logged in detail but reach the caller as api::ApiError with a general text.
 */
#include "app/exam/runtime/papers.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/api/api_client.h"
#include "app/api/errors.h"
#include "app/config/paths.h"
#include "app/core/text.h"
#include "app/logging/log.h"
#include "app/net/http.h"

namespace ovira::exam {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> label_of(const std::string& kind) {
  for (const auto& k : KINDS) {
    if (kind == k.kind) return std::string(k.label);
  }
  return std::nullopt;
}

// Takes an unsigned char because the bytes of a UTF-8 character are 0x80 or above; as signed
// values they would be negative and count as control characters.
bool is_forbidden(unsigned char c) {
  return c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
         c == '|' || c == '?' || c == '*';
}

// Creates the folder as a side effect, so probing a candidate may leave it behind empty.
bool folder_writable(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  return ::access(dir.c_str(), W_OK) == 0;
}

// A unique temporary file in `dir` ending in ".part".
fs::path temporary_part_file(const fs::path& dir) {
  std::string pattern = (dir / ".paper-XXXXXX.part").string();
  // The 5 is the length of ".part", the suffix that must stay after the X's. The call fills in the
  // X's inside `pattern` and creates the file, which reserves the name.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) throw std::runtime_error("cannot create a temporary file in " + dir.string());
  ::close(fd);
  return pattern;
}

}  // namespace

std::string download_failed_text(const std::string& kind) {
  const auto label = label_of(kind);
  return "Could not download the " + (label ? core::to_lower(*label) : std::string("file")) +
         ". Check your internet connection and try again.";
}

std::vector<std::pair<std::string, std::string>> released_papers(
    const nlohmann::ordered_json& exam) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!exam.is_object() || !exam.contains("papers") || !exam["papers"].is_array()) return out;
  // Looping over KINDS on the outside gives the result that table's order whatever the server's
  // order, drops kinds the table lacks, and lets the break ignore repeated entries.
  for (const auto& k : KINDS) {
    for (const auto& entry : exam["papers"]) {
      if (entry.is_object() && entry.contains("kind") && entry["kind"] == k.kind) {
        out.emplace_back(k.kind, k.label);
        break;
      }
    }
  }
  return out;
}

// Full http and https addresses pass unchanged, in any letter case. Others are joined with exactly
// one slash: "host/" and "//a/b" give "host/a/b".
std::string absolute_url(const std::string& server_address, const std::string& address) {
  const std::string lower = core::to_lower(address);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return address;
  std::string base = server_address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  size_t start = 0;
  while (start < address.size() && address[start] == '/') ++start;
  return base + "/" + address.substr(start);
}

// Each run of forbidden characters becomes one '-', then spaces, dots and dashes are trimmed from
// both ends: "../a<>b" turns into "..-a-b" and ends as "a-b.pdf".
std::string safe_file_name(const std::string& name, const std::string& kind) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (is_forbidden(static_cast<unsigned char>(name[i]))) {
      out += '-';
      while (i + 1 < name.size() && is_forbidden(static_cast<unsigned char>(name[i + 1]))) ++i;
    } else {
      out += name[i];
    }
  }
  auto trimmed_char = [](char c) { return c == ' ' || c == '.' || c == '-'; };
  size_t b = 0, e = out.size();
  while (b < e && trimmed_char(out[b])) ++b;
  while (e > b && trimmed_char(out[e - 1])) --e;
  out = out.substr(b, e - b);
  // Nothing usable was left of the name, so the kind stands in, with "a_b" giving "a-b.pdf".
  if (out.empty()) {
    out = kind;
    for (char& c : out) {
      if (c == '_') c = '-';
    }
  }
  if (!core::to_lower(out).ends_with(".pdf")) out += ".pdf";
  // The limit is counted in bytes and includes the extension. The stem is longer than the limit
  // less 4 here, so the resize can only shorten it.
  if (out.size() > MAX_FILE_NAME_CHARS) {
    std::string stem = out.substr(0, out.size() - 4);
    stem.resize(MAX_FILE_NAME_CHARS - 4);
    // Never cut a UTF-8 character in half.
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80)
      stem.pop_back();
    // The loop above removed the continuation bytes, leaving a lead byte that must go as well. The
    // result may thus be a few bytes under the limit.
    if (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0x80)) stem.pop_back();
    out = stem + out.substr(out.size() - 4);
  }
  return out;
}

// The first folder that can be created and written wins; the system's temporary folder is the last
// resort. An unset or empty HOME skips the Downloads candidate.
fs::path papers_dir() {
  std::vector<fs::path> candidates;
  if (const char* home = std::getenv("HOME"); home && *home) {
    candidates.push_back(fs::path(home) / "Downloads" / "Ovira");
  }
  candidates.push_back(config::user_data_dir() / "papers");
  for (const auto& dir : candidates) {
    if (folder_writable(dir)) return dir;
  }
  return fs::temp_directory_path();
}

fs::path download_paper(api::ApiClient& client, long long exam_id, const std::string& kind,
                        std::optional<fs::path> folder) {
  auto log = logging::get_logger("papers");
  const std::string failed = download_failed_text(kind);
  // This call stands outside the try blocks, so the client's own exceptions reach the caller
  // unchanged.
  const nlohmann::json link = client.get_paper_link(exam_id, kind);
  const std::string address =
      link.contains("url") && link["url"].is_string() ? link["url"].get<std::string>() : "";
  const std::string file_name = link.contains("file_name") && link["file_name"].is_string()
                                    ? link["file_name"].get<std::string>()
                                    : "";
  if (address.empty()) throw api::ApiError(failed);

  net::HttpRequest request;
  request.url = absolute_url(client.base_url(), address);
  request.headers = {{"Accept", "application/pdf"}};
  request.timeout_seconds = PAPER_DOWNLOAD_TIMEOUT_SECONDS;
  request.max_body_bytes = MAX_BYTES;
  // A signed link may lead on to the storage's own address; nothing secret
  // but the link itself travels with it.
  request.redirects = net::Redirects::ANY_ORIGIN;
  net::HttpResponse response;
  try {
    response = net::http_request(request);
  } catch (const net::TransportError& e) {
    // An oversized body gets its own text, since the general advice to check the connection would
    // not help.
    if (e.failure().kind == net::TransportFailure::Kind::TOO_LARGE)
      throw api::ApiError(TOO_LARGE_TEXT);
    log->warning("Paper download failed exam={} kind={}: {}", exam_id, kind, e.what());
    throw api::ApiError(failed);
  }
  if (response.status >= 400) {
    log->warning("Paper download failed exam={} kind={} status={}", exam_id, kind, response.status);
    throw api::ApiError(failed, static_cast<int>(response.status));
  }
  // A successful status alone is not enough: a web page served in place of the paper would
  // otherwise be saved under a .pdf name.
  if (!response.body.starts_with("%PDF-")) {
    log->warning("Paper download failed exam={} kind={}: not a PDF", exam_id, kind);
    throw api::ApiError(failed);
  }

  const fs::path dir = folder ? *folder : papers_dir();
  // Slashes in the server's name have become dashes, so the target lies directly in `dir`.
  const fs::path target = dir / safe_file_name(file_name, kind);
  fs::path saved = target;
  fs::path part;
  try {
    fs::create_directories(dir);
    // The temporary file is made in the target's own folder so that the rename stays on one file
    // system, and a half-written paper never appears under the final name.
    part = temporary_part_file(dir);
    core::write_file(part.string(), response.body);
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
      // The file is open in a viewer that locks it: keep both.
      saved = dir / (target.stem().string() + "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(response.body.size()) + ".pdf");
      // This overload throws, so a second failure ends in the handler below, which removes the
      // temporary file.
      fs::rename(part, saved);
    }
  } catch (const std::exception& e) {
    std::error_code ec;
    // `part` is empty when the failure came before the file existed. The error code overload keeps
    // a failed clean-up from replacing the error being reported.
    if (!part.empty()) fs::remove(part, ec);
    log->warning("Paper download failed exam={} kind={}: {}", exam_id, kind, e.what());
    throw api::ApiError(failed);
  }
  log->info("Paper saved exam={} kind={} bytes={}", exam_id, kind, response.body.size());
  return saved;
}

}  // namespace ovira::exam
