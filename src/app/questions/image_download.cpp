#include "app/questions/image_download.h"

#include <stdexcept>
#include <vector>

#include "app/core/text.h"
#include "app/logging/log.h"
#include "app/net/http.h"

namespace ovira::questions {

namespace {

enum class Trust { Application, System };

DownloadedImage fetch_once(const std::string& url, double timeout_seconds, Trust trust) {
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "Mozilla/5.0 (compatible; QuorvaneOvira/1.0)"},
                     {"Accept", "image/avif,image/webp,image/apng,image/*,*/*;q=0.8"}};
  request.timeout_seconds = timeout_seconds;
  request.max_body_bytes = MAX_IMAGE_BYTES;
  // Images may live on a content network of their own; every hop gets its
  // own certificate decision.
  request.redirects = net::Redirects::ANY_ORIGIN;
  request.system_trust = trust == Trust::System;
  net::HttpResponse response;
  try {
    response = net::http_request(request);
  } catch (const net::TransportError& e) {
    if (e.failure().kind == net::TransportFailure::Kind::TOO_LARGE)
      throw ImageHttpError("image larger than " + std::to_string(MAX_IMAGE_BYTES) + " bytes");
    throw;
  }
  if (response.status >= 400) {
    throw ImageHttpError("HTTP status " + std::to_string(response.status));
  }
  return {std::move(response.body), std::move(response.content_type)};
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
