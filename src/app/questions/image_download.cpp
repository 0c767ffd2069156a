#include "app/questions/image_download.h"

#include <curl/curl.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "app/core/text.h"
#include "app/logging/log.h"

namespace ovira::questions {

namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

enum class Trust { Application, System };

// The application's own trust for a URL: hosts on the local network run
// with self-signed certificates and are not verified; others verify against
// the CA bundle libcurl was built with.
bool is_private_host(const std::string& url) {
  CURLU* u = curl_url();
  bool priv = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      std::string h = core::to_lower(host);
      curl_free(host);
      if (h == "localhost" || h == "127.0.0.1" || h == "[::1]" || h == "::1") {
        priv = true;
      } else {
        unsigned a = 0, b = 0, c = 0, d = 0;
        char tail = 0;
        if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
            b < 256 && c < 256 && d < 256) {
          priv = a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
        }
      }
    }
  }
  curl_url_cleanup(u);
  return priv;
}

DownloadedImage fetch_once(const std::string& url, double timeout_seconds, Trust trust) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("cannot create an HTTP handle");
  DownloadedImage result;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "User-Agent: Mozilla/5.0 (compatible; QuorvaneOvira/1.0)");
  headers = curl_slist_append(headers,
                              "Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
  if (trust == Trust::Application && is_private_host(url)) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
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
