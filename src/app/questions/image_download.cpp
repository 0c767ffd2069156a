#include "app/questions/image_download.h"

#include <curl/curl.h>

#include <stdexcept>
#include <vector>

#include "app/core/text.h"
#include "app/logging/log.h"
#include "app/net/tls.h"

namespace ovira::questions {

namespace {

struct Sink {
  std::string* body;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body->size() + size * count > MAX_IMAGE_BYTES) {
    sink->too_large = true;
    return 0;  // makes the transfer fail
  }
  sink->body->append(data, size * count);
  return size * count;
}

enum class Trust { Application, System };

DownloadedImage fetch_once(const std::string& url, double timeout_seconds, Trust trust) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("cannot create an HTTP handle");
  DownloadedImage result;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "User-Agent: Mozilla/5.0 (compatible; QuorvaneOvira/1.0)");
  headers =
      curl_slist_append(headers, "Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  Sink sink{&result.body};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
  if (trust == Trust::Application) {
    // The application's own trust for the URL; the system round leaves
    // libcurl's defaults, which read the system's store.
    const net::TlsSetup tls = net::ssl_context_for_url(url);
    if (tls.use_tls && !tls.verify) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (tls.use_tls && tls.ca_file) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, tls.ca_file->c_str());
    }
  }
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  if (type) result.content_type = type;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (sink.too_large)
    throw ImageHttpError("image larger than " + std::to_string(MAX_IMAGE_BYTES) + " bytes");
  if (rc != CURLE_OK) {
    throw std::runtime_error(error[0] ? error : curl_easy_strerror(rc));
  }
  if (status >= 400) throw ImageHttpError("HTTP status " + std::to_string(status));
  return result;
}

}  // namespace

DownloadedImage download_image(const std::string& url, double timeout_seconds) {
  std::vector<Trust> contexts = {Trust::Application};
  if (core::to_lower(url).starts_with("https://")) contexts.push_back(Trust::System);
  auto log = logging::get_logger("html_assets");
  std::string last_error = "no try made";
  for (int round = 1; round <= 2; ++round) {
    for (const Trust trust : contexts) {
      try {
        return fetch_once(url, timeout_seconds, trust);
      } catch (const ImageHttpError&) {
        throw;
      } catch (const std::exception& e) {
        last_error = e.what();
        log->info("Question image try {} failed ({}): {}", round, url.substr(0, 100), last_error);
      }
    }
  }
  throw std::runtime_error(last_error);
}

}  // namespace ovira::questions
